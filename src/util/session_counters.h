// The counters of one push session that PushControl::stats reports: bumped
// on the I/O thread (and by host threads issuing actions) with relaxed
// atomics, read by any thread without a lock.
#ifndef TARVO_UTIL_SESSION_COUNTERS_H
#define TARVO_UTIL_SESSION_COUNTERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvo {

// Each counter stands alone: a reading of several may mix moments, which a
// statistics reading can afford; none orders other memory.
struct SessionCounters {
    static constexpr std::size_t kLossSlots = 16;

    std::atomic<std::uint64_t> attempts{0};
    std::atomic<std::uint64_t> logins{0};
    std::atomic<std::uint64_t> losses[kLossSlots] = {};
    std::atomic<std::int64_t> pingRoundTripUs{-1};
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
    std::atomic<std::uint64_t> messagesIn{0};
    std::atomic<std::uint64_t> messagesOut{0};
    std::atomic<std::uint64_t> duplicatesDropped{0};

    static void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
        counter.fetch_add(by, std::memory_order_relaxed);
    }
    static std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
        return counter.load(std::memory_order_relaxed);
    }
};

}  // namespace tarvo

#endif  // TARVO_UTIL_SESSION_COUNTERS_H
