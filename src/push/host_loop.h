// Callbacks on the host's own loop: the handler a client calls when its host
// asked for its callbacks to be queued, and the queue the host runs.
#ifndef TARVO_PUSH_HOST_LOOP_H
#define TARVO_PUSH_HOST_LOOP_H

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "tarvo/push.h"
#include "util/wake_signal.h"

namespace tarvo {

// A PushHandler that copies each callback with its arguments into a queue
// and raises a pollable descriptor; dispatch() runs the queued callbacks, in
// order, on the thread that calls it, into the host's handler. The library's
// threads only ever queue: no host code runs on them. setTarget(nullptr)
// drops what is queued and, once it returns, no callback into the old target
// runs or is running (unless called from inside one, on the dispatching
// thread, where the running one finishes). Any thread.
class HostLoop : public PushHandler {
public:
    HostLoop() = default;

    void setTarget(PushHandler* target);
    // Readable while callbacks wait (-1 when the system gave no descriptor).
    int descriptor() const { return m_signal.descriptor(); }
    // Runs up to `most` queued callbacks; returns how many ran. Callbacks
    // queued while it runs wait for the next call, so a host loop is never
    // starved by a flood. An exception a callback throws becomes one
    // diagnostic line; the rest run.
    std::size_t dispatch(std::size_t most = static_cast<std::size_t>(-1));
    // Callbacks waiting.
    std::size_t pending() const;

    void onRegisterDevice(int result, const PushError& error, const PushLoginInfo& loginInfo) override;
    void onConnectionChanged(int connected, int result, const PushError& error) override;
    void onRegisterApp(int result, const PushError& error, const PushRegInfo& regInfo) override;
    void onUnregisterApp(int result, const PushError& error) override;
    void onMessage(const TarvoMessage& message) override;
    void onSubscribe(int result, const PushError& error, const std::string& topic) override;
    void onUnsubscribe(int result, const PushError& error, const std::string& topic) override;
    void onSetAlias(int result, const PushError& error, const std::string& alias) override;
    void onUnsetAlias(int result, const PushError& error, const std::string& alias) override;

private:
    using Call = std::function<void(PushHandler&)>;
    void queue(Call call);

    WakeSignal m_signal;
    mutable std::mutex m_queueMutex;
    std::deque<Call> m_queue;
    // Held while a dispatched callback runs and by setTarget.
    std::recursive_mutex m_dispatchMutex;
    std::atomic<PushHandler*> m_target{nullptr};
};

}  // namespace tarvo

#endif  // TARVO_PUSH_HOST_LOOP_H
