// Shared pieces of the fuzz targets: quiet diagnostics, a reader that takes
// control bytes off the front of an input, and a loud failure for oracles.
#ifndef TARVO_FUZZ_FUZZ_SUPPORT_H
#define TARVO_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzsupport {

// Sends the library's diagnostic lines nowhere (they would dominate the run
// time), unless TARVO_FUZZ_VERBOSE is set, which keeps them on stderr for
// reproducing a single input. Call once from LLVMFuzzerInitialize.
void quietDiagnostics();

// Reads control values off the front of a fuzz input; whatever is left is
// the payload. Running out yields zeros, so every input is usable.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size)
        : m_data(reinterpret_cast<const char*>(data)), m_size(size) {}

    std::uint8_t byte() { return m_pos < m_size ? static_cast<std::uint8_t>(m_data[m_pos++]) : 0; }
    std::string_view rest() const { return std::string_view(m_data + m_pos, m_size - m_pos); }
    std::size_t remaining() const { return m_size - m_pos; }

private:
    const char* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Reports a broken invariant with both sides and aborts, so libFuzzer keeps
// the input as a crash.
[[noreturn]] void invariantFailed(const char* what, std::string_view expected, std::string_view actual);

// Printable form of bytes for those reports (C escapes, at most 2000 bytes).
std::string printable(std::string_view bytes);

}  // namespace fuzzsupport

#endif  // TARVO_FUZZ_FUZZ_SUPPORT_H
