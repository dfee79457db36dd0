// The block coder under base64.cpp's rules: OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock on Linux, a portable coder with the same results on
// Windows.
#ifndef TARVO_PAYLOAD_BASE64_BLOCK_H
#define TARVO_PAYLOAD_BASE64_BLOCK_H

namespace tarvo {

// Encodes `length` bytes into 4 characters per 3 bytes (the last group padded
// with "="), writes a NUL after them, and returns the number of characters.
int base64EncodeBlock(unsigned char* out, const unsigned char* in, int length);

// Decodes `length` characters, a multiple of 4, into 3 bytes per group ("="
// read as a zero sextet); returns the number of bytes, or -1 when a character
// is outside the alphabet. Blanks before and after the text are skipped (and
// then the length need not be a multiple of 4 for -1 to be returned).
int base64DecodeBlock(unsigned char* out, const unsigned char* in, int length);

}  // namespace tarvo

#endif  // TARVO_PAYLOAD_BASE64_BLOCK_H
