// The RC4 key schedule and keystream (the algorithm as published).
#include "payload/rc4.h"

#include <array>
#include <cstdint>
#include <utility>

namespace tarvo {

void rc4Portable(std::string_view key, const unsigned char* in, std::size_t size, unsigned char* out) {
    std::array<std::uint8_t, 256> state;
    for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<std::uint8_t>(i);
    std::uint8_t j = 0;
    for (std::size_t i = 0; i < state.size(); ++i) {
        j = static_cast<std::uint8_t>(j + state[i] + static_cast<std::uint8_t>(key[i % key.size()]));
        std::swap(state[i], state[j]);
    }
    std::uint8_t x = 0;
    std::uint8_t y = 0;
    for (std::size_t n = 0; n < size; ++n) {
        x = static_cast<std::uint8_t>(x + 1);
        y = static_cast<std::uint8_t>(y + state[x]);
        std::swap(state[x], state[y]);
        out[n] = static_cast<unsigned char>(in[n] ^ state[static_cast<std::uint8_t>(state[x] + state[y])]);
    }
}

}  // namespace tarvo
