// Stanza identifiers (`prefix-counter`) and short random texts.
#ifndef TARVO_UTIL_IDS_H
#define TARVO_UTIL_IDS_H

#include <atomic>
#include <cstdint>
#include <string>

namespace tarvo {

// `n` characters drawn from [A-Za-z0-9]: first a class (upper, lower, digit,
// one third each), then a character of that class. Draws from one private
// engine seeded once from std::random_device, so successive calls differ even
// within a second. Safe to call from any thread.
std::string randomString(std::size_t n);

// A value drawn uniformly from [0, 1) from the same private engine. Safe to
// call from any thread.
double randomUnit();

// Makes the `id` values of outgoing stanzas: a 5-character random prefix
// fixed at construction, "-", and a counter starting at 1. next() may be
// called from several threads at once (host threads build action stanzas while
// the I/O thread sends pings); every call gets a distinct counter value.
class IdGenerator {
public:
    IdGenerator();
    IdGenerator(const IdGenerator&) = delete;
    IdGenerator& operator=(const IdGenerator&) = delete;

    std::string next();

    const std::string& prefix() const { return m_idPrefix; }

private:
    const std::string m_idPrefix;
    std::atomic<std::int32_t> m_counter{0};
};

}  // namespace tarvo

#endif  // TARVO_UTIL_IDS_H
