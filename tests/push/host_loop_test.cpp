// The host-loop queue: callbacks copied with their arguments, run in order on
// the dispatching thread, a descriptor that tells when to dispatch.
#include "push/host_loop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptor.h"

namespace {

using testsupport::readable;

// Drives a tarvo::HostLoop by hand, without a client or a service: the tests call its callback
// methods as the library would, and dispatch passes them on to a Recorder set as the target. The
// recorder turns each callback into one line of text and keeps the thread id at the same index of
// a second vector, so order, arguments and thread can be compared afterwards. Its vectors have no
// lock, which holds only while dispatch and the checks share one thread. A target has to be set
// before anything is queued, or the callback is dropped.
struct Recorder : tarvo::PushHandler {
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    bool throwOnMessage = false;
    void note(std::string what) {
        seen.push_back(std::move(what));
        threads.push_back(std::this_thread::get_id());
    }
    void onRegisterDevice(int r, const tarvo::PushError&, const tarvo::PushLoginInfo& l) override {
        note("device " + std::to_string(r) + " " + l.m_userId);
    }
    void onConnectionChanged(int c, int r, const tarvo::PushError& e) override {
        note("connection " + std::to_string(c) + " " + std::to_string(r) + " " + e.m_message);
    }
    void onRegisterApp(int r, const tarvo::PushError&, const tarvo::PushRegInfo& g) override {
        note("app " + std::to_string(r) + " " + g.m_regId);
    }
    void onUnregisterApp(int r, const tarvo::PushError&) override { note("unapp " + std::to_string(r)); }
    void onMessage(const tarvo::TarvoMessage& m) override {
        // Throws before noting anything, so a failed message leaves no entry in seen.
        if (throwOnMessage) throw std::runtime_error("host failure");
        note("message " + m.m_payload);
    }
    void onSubscribe(int, const tarvo::PushError&, const std::string& t) override { note("sub " + t); }
    void onUnsubscribe(int, const tarvo::PushError&, const std::string& t) override { note("unsub " + t); }
    void onSetAlias(int, const tarvo::PushError&, const std::string& a) override { note("alias " + a); }
    void onUnsetAlias(int, const tarvo::PushError&, const std::string& a) override { note("unalias " + a); }
};

TEST(HostLoop, CallbacksRunInOrderOnTheDispatchingThreadWithTheirOwnCopies) {
    tarvo::HostLoop loop;
    Recorder host;
    loop.setTarget(&host);
    ASSERT_GE(loop.descriptor(), 0);
    EXPECT_FALSE(readable(loop.descriptor()));
    // Queued from another thread, with arguments that die before dispatch.
    std::thread library([&] {
        tarvo::PushError error;
        error.m_message = "lost";
        tarvo::TarvoMessage message;
        message.m_payload = "hello";
        tarvo::PushLoginInfo login;
        login.m_userId = "u1";
        loop.onRegisterDevice(0, tarvo::PushError(), login);
        loop.onConnectionChanged(0, 6, error);
        loop.onMessage(message);
        loop.onSubscribe(0, tarvo::PushError(), std::string("news"));
    });
    // Joining first makes the empty list below meaningful: the library thread has finished all
    // four calls, and none of them ran the host's callback.
    library.join();
    EXPECT_TRUE(host.seen.empty());
    EXPECT_TRUE(readable(loop.descriptor()));
    EXPECT_EQ(loop.pending(), 4u);
    // Three of the four go out and "sub news" stays queued. The descriptor must stay readable
    // then, or a host that sleeps in poll would not come back for it.
    EXPECT_EQ(loop.dispatch(3), 3u);
    EXPECT_TRUE(readable(loop.descriptor()));  // one still waits
    EXPECT_EQ(loop.dispatch(), 1u);
    EXPECT_FALSE(readable(loop.descriptor()));
    const std::vector<std::string> expected{"device 0 u1", "connection 0 6 lost", "message hello",
                                            "sub news"};
    EXPECT_EQ(host.seen, expected);
    for (const std::thread::id id : host.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(HostLoop, AThrowingCallbackLeavesTheRestAndNoTargetDropsTheQueue) {
    tarvo::HostLoop loop;
    Recorder host;
    host.throwOnMessage = true;
    loop.setTarget(&host);
    loop.onMessage(tarvo::TarvoMessage());
    loop.onSetAlias(0, tarvo::PushError(), std::string("a"));
    // The throwing message counts as dispatched too: its exception stays inside dispatch, and the
    // alias queued behind it still runs.
    EXPECT_EQ(loop.dispatch(), 2u);
    EXPECT_EQ(host.seen, std::vector<std::string>{"alias a"});

    loop.onUnsetAlias(0, tarvo::PushError(), std::string("a"));
    // Clearing the target empties the queue and also resets the descriptor; left readable, it
    // would keep waking a polling host with nothing to run.
    loop.setTarget(nullptr);
    EXPECT_EQ(loop.pending(), 0u);
    EXPECT_FALSE(readable(loop.descriptor()));
    loop.onUnsetAlias(0, tarvo::PushError(), std::string("b"));  // nobody to queue for
    EXPECT_EQ(loop.dispatch(), 0u);
    EXPECT_EQ(host.seen.size(), 1u);
}

}  // namespace
