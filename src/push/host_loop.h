// Callbacks on the host's own loop: the handler a client calls when its host
// asked for its callbacks to be queued, and the queue the host runs.
#ifndef TARVO_PUSH_HOST_LOOP_H
#define TARVO_PUSH_HOST_LOOP_H

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvo/push.h"
#include "util/thread_annotations.h"
#include "util/wake_signal.h"

namespace tarvo {

// A PushHandler that copies each callback with its arguments into a queue
// and raises a pollable descriptor; dispatch() runs the queued callbacks, in
// order, on the thread that calls it, into the host's handler. The library's
// threads only ever queue: no host code runs on them. setTarget(nullptr)
// drops what is queued and, once it returns, no callback into the old target
// runs or is running (unless called from inside one, on the dispatching
// thread, where the running one finishes). Any thread. One dispatch runs at
// a time, so callbacks run in the order they were queued whichever thread
// dispatches.
//
// The client's alias and topic lists change on the I/O thread. Each queued
// callback carries the lists as they were when it was queued (copied when a
// subscription or alias result changes them, shared otherwise), and
// currentLists() gives them to the callback while it runs.
class HostLoop : public PushHandler {
public:
    struct Lists {
        std::vector<std::string> aliases;
        std::vector<std::string> topics;
    };
    // Fills `lists` with the client's lists; called on the I/O thread, in
    // the result callbacks that change them.
    using ListSource = std::function<void(Lists& lists)>;

    HostLoop() = default;
    explicit HostLoop(ListSource source) : m_source(std::move(source)) {}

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
    // The lists of the callback this loop is running on the calling thread;
    // null outside one.
    const Lists* currentLists() const;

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
    struct Entry {
        Call call;
        std::shared_ptr<const Lists> lists;
    };
    // `listsChanged`: a result that may have changed the lists.
    void queue(Call call, bool listsChanged = false);

    const ListSource m_source;
    WakeSignal m_signal;
    mutable Mutex m_queueMutex;
    std::deque<Entry> m_queue GUARDED_BY(m_queueMutex);
    // The lists as of the last result queued.
    std::shared_ptr<const Lists> m_lists GUARDED_BY(m_queueMutex) = std::make_shared<const Lists>();
    // Held while a dispatched callback runs and by setTarget. Recursive (a
    // callback may call setTarget); the thread-safety analysis cannot follow
    // a recursive lock, so it carries no annotation.
    std::recursive_mutex m_dispatchMutex;
    std::atomic<PushHandler*> m_target{nullptr};
};

}  // namespace tarvo

#endif  // TARVO_PUSH_HOST_LOOP_H
