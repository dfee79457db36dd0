// Timer spans taken from settings, turned into the steady clock's duration
// without signed overflow (milliseconds hold spans the nanoseconds of the
// clock cannot).
#ifndef TARVO_UTIL_TIMER_SPAN_H
#define TARVO_UTIL_TIMER_SPAN_H

#include <chrono>
#include <cstdint>
#include <limits>

namespace tarvo {

// `span` as the steady clock's duration: a negative span is zero, one longer
// than the clock's duration can hold is the longest it holds (a timer that
// never fires; the timer's own addition to now saturates as well).
inline std::chrono::steady_clock::duration timerSpan(std::chrono::milliseconds span) {
    using Duration = std::chrono::steady_clock::duration;
    constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max());
    if (span.count() <= 0) return Duration::zero();
    if (span >= kLongest) return Duration::max();
    return std::chrono::duration_cast<Duration>(span);
}

// `count` steps of `unit`, saturated the same way.
inline std::chrono::steady_clock::duration timerSpan(std::chrono::milliseconds unit, std::int64_t count) {
    using Duration = std::chrono::steady_clock::duration;
    if (unit.count() <= 0 || count <= 0) return Duration::zero();
    if (unit.count() > std::numeric_limits<std::int64_t>::max() / count) return Duration::max();
    return timerSpan(std::chrono::milliseconds(unit.count() * count));
}

// `base` + `span`, saturated: an instant the clock cannot hold is its last.
inline std::chrono::steady_clock::time_point timerAt(std::chrono::steady_clock::time_point base,
                                                     std::chrono::milliseconds span) {
    const std::chrono::steady_clock::duration step = timerSpan(span);
    if (base.time_since_epoch() > std::chrono::steady_clock::duration::max() - step)
        return std::chrono::steady_clock::time_point::max();
    return base + step;
}

}  // namespace tarvo

#endif  // TARVO_UTIL_TIMER_SPAN_H
