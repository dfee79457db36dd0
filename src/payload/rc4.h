// RC4 as a small portable routine, for platforms whose crypto library lacks
// it (Windows' CNG under Wine). Checked against OpenSSL's RC4 on Linux.
#ifndef TARVO_PAYLOAD_RC4_H
#define TARVO_PAYLOAD_RC4_H

#include <cstddef>
#include <string_view>

namespace tarvo {

// RC4 keyed with all of `key` (1 to 256 bytes: the caller checks), no
// keystream bytes discarded, over `size` bytes from `in` into `out`, which
// may be `in` itself. Stateless: every call keys afresh.
void rc4Portable(std::string_view key, const unsigned char* in, std::size_t size, unsigned char* out);

}  // namespace tarvo

#endif  // TARVO_PAYLOAD_RC4_H
