// The Base64 block coder on OpenSSL.
#include <openssl/evp.h>

#include "payload/base64_block.h"

namespace tarvo {

int base64EncodeBlock(unsigned char* out, const unsigned char* in, int length) {
    return EVP_EncodeBlock(out, in, length);
}

int base64DecodeBlock(unsigned char* out, const unsigned char* in, int length) {
    return EVP_DecodeBlock(out, in, length);
}

}  // namespace tarvo
