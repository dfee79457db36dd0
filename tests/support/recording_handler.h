// Test support: PushHandlers of tests and benchmarks. NullHandler ignores
// every callback (a base that overrides only what it needs);
// RecordingHandler records every callback for a test to wait on.
#ifndef TARVO_TESTS_SUPPORT_RECORDING_HANDLER_H
#define TARVO_TESTS_SUPPORT_RECORDING_HANDLER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/handler_base.h"
#include "support/io_wait.h"
#include "tarvo/push.h"

namespace testsupport {

// Every callback does nothing: the examples' base (examples/common), which a
// host copies, serves the tests and benchmarks too. Callbacks run on the
// library's I/O thread (onRegisterApp's immediate answer on the caller's),
// one at a time per client, under that client's handler lock
// (docs/INTERNALS.md).
using NullHandler = examples::HandlerBase;

// One recorded callback: its name, numbers and texts.
struct Event {
    Event() = default;
    Event(std::string n, int first, int second, int c, std::string t)
        : name(std::move(n)), a(first), b(second), code(c), text(std::move(t)) {}
    std::string name;
    int a = 0;  // result, or connected for onConnectionChanged
    int b = 0;  // the second number (result of onConnectionChanged, error code otherwise)
    int code = 0;
    std::string text;  // topic, alias, payload or error text
    tarvo::PushLoginInfo login;
    tarvo::PushRegInfo reg;
    tarvo::TarvoMessage message;
};

// Records every callback; tests wait for the n-th event of a name.
class RecordingHandler : public tarvo::PushHandler {
public:
    void onRegisterDevice(int result, const tarvo::PushError& error,
                          const tarvo::PushLoginInfo& info) override {
        Event e{"registerDevice", result, error.m_code, error.m_code, error.m_message};
        e.login = info;
        add(e);
    }
    void onConnectionChanged(int connected, int result, const tarvo::PushError& error) override {
        if (m_onConnection) m_onConnection(connected);
        add(Event{"connection", connected, result, error.m_code, error.m_message});
    }
    void onRegisterApp(int result, const tarvo::PushError& error, const tarvo::PushRegInfo& reg) override {
        Event e{"registerApp", result, error.m_code, error.m_code, error.m_message};
        e.reg = reg;
        add(e);
    }
    void onUnregisterApp(int result, const tarvo::PushError& error) override {
        add(Event{"unregisterApp", result, error.m_code, error.m_code, error.m_message});
    }
    void onMessage(const tarvo::TarvoMessage& message) override {
        Event e{"message", message.m_messageType, 0, 0, message.m_payload};
        e.message = message;
        add(e);
    }
    void onSubscribe(int result, const tarvo::PushError& error, const std::string& topic) override {
        add(Event{"subscribe", result, error.m_code, error.m_code, topic});
    }
    void onUnsubscribe(int result, const tarvo::PushError& error, const std::string& topic) override {
        add(Event{"unsubscribe", result, error.m_code, error.m_code, topic});
    }
    void onSetAlias(int result, const tarvo::PushError& error, const std::string& alias) override {
        add(Event{"setAlias", result, error.m_code, error.m_code, alias});
    }
    void onUnsetAlias(int result, const tarvo::PushError& error, const std::string& alias) override {
        add(Event{"unsetAlias", result, error.m_code, error.m_code, alias});
    }

    // Waits until `count` events of `name` have arrived and returns the last
    // of them; a default Event (empty name) when the wait timed out.
    Event waitFor(const std::string& name, std::size_t count = 1,
                  std::chrono::milliseconds limit = kPatience) {
        std::unique_lock<std::mutex> lock(m_mutex);
        Event found;
        m_cv.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const Event& e : m_events) {
                if (e.name == name && ++seen == count) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t count(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const Event& e : m_events) n += e.name == name;
        return n;
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Called on the I/O thread inside onConnectionChanged (before recording).
    std::function<void(int connected)> m_onConnection;

private:
    void add(const Event& e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(e);
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_RECORDING_HANDLER_H
