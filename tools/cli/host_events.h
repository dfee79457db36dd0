// The CLI's PushHandler: every callback becomes an event in a queue that the
// command's own thread reads, with the time it arrived.
#ifndef TARVO_CLI_HOST_EVENTS_H
#define TARVO_CLI_HOST_EVENTS_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "tarvo/push.h"

namespace cli {

using Clock = std::chrono::steady_clock;

// One callback as it arrived.
struct HostEvent {
    std::string callback;  // "onRegisterDevice", "onConnectionChanged", ...
    int connected = 0;     // onConnectionChanged only
    int result = 0;
    tarvo::PushError error;
    std::string text;  // topic or alias
    tarvo::PushLoginInfo login;
    tarvo::PushRegInfo reg;
    tarvo::TarvoMessage message;
    double seconds = 0;  // since the queue's start
};

// The name of a result value ("Success", "AuthFailed", ...): tarvo_result_name's.
std::string resultName(int result);
// A readable one-line form of an event; never shows tokens or secrets.
std::string describe(const HostEvent& event);

// Callbacks arrive on the library's I/O thread (one at a time, with the
// client's handler mutex held) and only append to the queue, so they never
// block on the command's thread. next() may be called from one other thread.
class HostEvents : public tarvo::PushHandler {
public:
    explicit HostEvents(Clock::time_point start = Clock::now()) : m_start(start) {}

    // The oldest event not taken yet, waiting up to `timeout`; nullopt when
    // none arrived in time.
    std::optional<HostEvent> next(std::chrono::milliseconds timeout);
    double elapsed() const;

    void onRegisterDevice(int result, const tarvo::PushError& error,
                          const tarvo::PushLoginInfo& loginInfo) override;
    void onConnectionChanged(int connected, int result, const tarvo::PushError& error) override;
    void onRegisterApp(int result, const tarvo::PushError& error, const tarvo::PushRegInfo& regInfo) override;
    void onUnregisterApp(int result, const tarvo::PushError& error) override;
    void onMessage(const tarvo::TarvoMessage& message) override;
    void onSubscribe(int result, const tarvo::PushError& error, const std::string& topic) override;
    void onUnsubscribe(int result, const tarvo::PushError& error, const std::string& topic) override;
    void onSetAlias(int result, const tarvo::PushError& error, const std::string& alias) override;
    void onUnsetAlias(int result, const tarvo::PushError& error, const std::string& alias) override;

private:
    void add(HostEvent event);
    HostEvent make(const char* callback, int result, const tarvo::PushError& error) const;

    const Clock::time_point m_start;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<HostEvent> m_events;
};

// setHandler(nullptr), then destroyPushClient, then a short pause: the
// library deletes the client later on its I/O thread and gives no sign when
// it has, and a deletion still queued when the process ends is dropped.
void releaseClient(tarvo::PushClient*& client);

}  // namespace cli

#endif  // TARVO_CLI_HOST_EVENTS_H
