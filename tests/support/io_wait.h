// Test support: bounded waits for an event, and orderings on the library's
// I/O thread that let a test show that something did not happen.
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

// Runs `work` on the library's I/O thread after everything queued there
// before it; false when that did not happen within the limit.
inline bool onIoThread(const std::function<void()>& work, std::chrono::milliseconds limit = kPatience) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    boost::asio::post(xmpp::ConnectionService::instance()->ioService(), [done, work] {
        work();
        done->set_value();
    });
    return future.wait_for(limit) == std::future_status::ready;
}

// Runs what is queued on the I/O thread, and what that queues in turn,
// `rounds` deep.
inline bool drainIo(int rounds = 4, std::chrono::milliseconds limit = kPatience) {
    for (int i = 0; i < rounds; ++i)
        if (!onIoThread([] {}, limit)) return false;
    return true;
}

// Arms a timer of `delay` on the I/O thread (after what is queued there) and
// waits until its completion, and what ran beside it, have run. Every timer
// armed before it with a delay of at most d has fired by then, and every socket
// that was ready when it was armed has had its completion: the socket
// readiness and the timer come out of the same poll, sockets first. With a
// zero delay it is one full round of the I/O thread's poll.
inline bool ioTimerFired(std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                         std::chrono::milliseconds limit = kPatience) {
    auto& io = xmpp::ConnectionService::instance()->ioService();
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

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_IO_WAIT_H
