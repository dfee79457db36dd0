// Test support: bounded waits for an event, and orderings on the library's
// I/O threads that let a test show that something did not happen.
#ifndef TARVO_TESTS_SUPPORT_IO_WAIT_H
#define TARVO_TESTS_SUPPORT_IO_WAIT_H

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "net/connection.h"

namespace testsupport {

// How long a test waits for an event that normally comes within
// milliseconds: enough for a loaded 2-core machine under sanitizers.
constexpr std::chrono::seconds kPatience(30);

// Polls `predicate` until it holds or the limit passes; its last value.
inline bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `work` on `io` after everything queued there before it; false when
// that did not happen within the limit. The fence for one client: the context
// it runs on.
inline bool onIoThread(boost::asio::io_context& io, const std::function<void()>& work,
                       std::chrono::milliseconds limit = kPatience) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    boost::asio::post(io, [done, work] {
        work();
        done->set_value();
    });
    return future.wait_for(limit) == std::future_status::ready;
}

// Runs `work` on the service's first context (where a client given no other
// context runs) once everything queued before the call on every context of
// the service has run; false when that did not happen within the limit.
inline bool onIoThread(const std::function<void()>& work, std::chrono::milliseconds limit = kPatience) {
    xmpp::ConnectionService* service = xmpp::ConnectionService::instance();
    for (std::size_t i = 1; i < service->threadCount(); ++i)
        if (!onIoThread(
                service->context(i), [] {}, limit))
            return false;
    return onIoThread(service->ioService(), work, limit);
}

// Runs what is queued on every I/O thread, and what that queues in turn,
// `rounds` deep.
inline bool drainIo(int rounds = 4, std::chrono::milliseconds limit = kPatience) {
    for (int i = 0; i < rounds; ++i)
        if (!onIoThread([] {}, limit)) return false;
    return true;
}

// Arms a timer of `delay` on `io` (after what is queued there) and waits
// until its completion, and what ran beside it, have run. Every timer armed
// on `io` before it with a delay of at most d has fired by then, and every
// socket of `io` that was ready when it was armed has had its completion: the
// socket readiness and the timer come out of the same poll, sockets first.
// With a zero delay it is one full round of that thread's poll.
inline bool ioTimerFired(boost::asio::io_context& io, std::chrono::milliseconds delay,
                         std::chrono::milliseconds limit = kPatience) {
    auto fired = std::make_shared<std::promise<void>>();
    std::future<void> future = fired->get_future();
    boost::asio::post(io, [&io, fired, delay] {
        auto timer = std::make_shared<boost::asio::steady_timer>(io, delay);
        timer->async_wait([&io, fired, timer](const boost::system::error_code&) {
            boost::asio::post(io, [fired] { fired->set_value(); });
        });
    });
    return future.wait_for(delay + limit) == std::future_status::ready;
}

// The same on the service's first context.
inline bool ioTimerFired(std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                         std::chrono::milliseconds limit = kPatience) {
    return ioTimerFired(xmpp::ConnectionService::instance()->ioService(), delay, limit);
}

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_IO_WAIT_H
