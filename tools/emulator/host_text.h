// Host texts of the emulator's addresses: an IPv6 address in brackets
// wherever a port follows it ("[::1]:5222"), as URLs and host settings need.
#ifndef TARVO_EMULATOR_HOST_TEXT_H
#define TARVO_EMULATOR_HOST_TEXT_H

#include <cstdint>
#include <string>

namespace emulator {

inline std::string hostWithPort(const std::string& address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace emulator

#endif  // TARVO_EMULATOR_HOST_TEXT_H
