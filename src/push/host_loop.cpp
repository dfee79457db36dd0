// HostLoop: the queue of a client's callbacks that the host's loop runs.
#include "push/host_loop.h"

#include <exception>
#include <string>

#include "util/diag.h"

namespace tarvo {
namespace {

// The loop and entry running on this thread (nested dispatches stack).
struct Running {
    const HostLoop* loop = nullptr;
    const HostLoop::Lists* lists = nullptr;
};
thread_local Running s_running;

}  // namespace

void HostLoop::setTarget(PushHandler* target) {
    std::lock_guard<std::recursive_mutex> running(m_dispatchMutex);
    m_target.store(target);
    if (target == nullptr) {
        MutexLock lock(m_queueMutex);
        m_queue.clear();
        m_signal.clear();
    }
}

std::size_t HostLoop::pending() const {
    MutexLock lock(m_queueMutex);
    return m_queue.size();
}

const HostLoop::Lists* HostLoop::currentLists() const {
    return s_running.loop == this ? s_running.lists : nullptr;
}

void HostLoop::queue(Call call, bool listsChanged) {
    // Copied outside the queue's lock; the lists change on this (the I/O)
    // thread only, so the copy is whole.
    std::shared_ptr<const Lists> lists;
    if (listsChanged && m_source) {
        auto fresh = std::make_shared<Lists>();
        m_source(*fresh);
        lists = std::move(fresh);
    }
    MutexLock lock(m_queueMutex);
    if (lists) m_lists = std::move(lists);
    if (m_target.load() == nullptr) return;
    m_queue.push_back(Entry{std::move(call), m_lists});
    if (m_queue.size() == 1) m_signal.raise();
}

std::size_t HostLoop::dispatch(std::size_t most) {
    // Taken before the batch, so that a second dispatching thread cannot run
    // later callbacks before this one has run the earlier ones.
    std::lock_guard<std::recursive_mutex> running(m_dispatchMutex);
    std::deque<Entry> batch;
    {
        MutexLock lock(m_queueMutex);
        // Cleared before the queue is read: a callback queued from here on
        // raises the descriptor again.
        m_signal.clear();
        if (m_queue.size() <= most) {
            batch.swap(m_queue);
        } else {
            for (std::size_t i = 0; i < most; ++i) {
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            m_signal.raise();
        }
    }
    std::size_t ran = 0;
    const Running outer = s_running;
    for (Entry& entry : batch) {
        // A target changed by a callback of this batch applies to the rest.
        PushHandler* target = m_target.load();
        if (target == nullptr) break;
        s_running = Running{this, entry.lists.get()};
        std::string failure;
        try {
            entry.call(*target);
        } catch (const std::exception& e) {
            failure = std::string("exception from the host's callback: ") + e.what();
        } catch (...) {
            failure = "exception from the host's callback";
        }
        s_running = outer;
        if (!failure.empty()) diag(DiagLevel::Error, failure);
        ++ran;
    }
    return ran;
}

void HostLoop::onRegisterDevice(int result, const PushError& error, const PushLoginInfo& loginInfo) {
    queue([=](PushHandler& h) { h.onRegisterDevice(result, error, loginInfo); });
}
void HostLoop::onConnectionChanged(int connected, int result, const PushError& error) {
    queue([=](PushHandler& h) { h.onConnectionChanged(connected, result, error); });
}
void HostLoop::onRegisterApp(int result, const PushError& error, const PushRegInfo& regInfo) {
    queue([=](PushHandler& h) { h.onRegisterApp(result, error, regInfo); });
}
void HostLoop::onUnregisterApp(int result, const PushError& error) {
    queue([=](PushHandler& h) { h.onUnregisterApp(result, error); });
}
void HostLoop::onMessage(const TarvoMessage& message) {
    queue([=](PushHandler& h) { h.onMessage(message); });
}
void HostLoop::onSubscribe(int result, const PushError& error, const std::string& topic) {
    queue([=](PushHandler& h) { h.onSubscribe(result, error, topic); }, true);
}
void HostLoop::onUnsubscribe(int result, const PushError& error, const std::string& topic) {
    queue([=](PushHandler& h) { h.onUnsubscribe(result, error, topic); }, true);
}
void HostLoop::onSetAlias(int result, const PushError& error, const std::string& alias) {
    queue([=](PushHandler& h) { h.onSetAlias(result, error, alias); }, true);
}
void HostLoop::onUnsetAlias(int result, const PushError& error, const std::string& alias) {
    queue([=](PushHandler& h) { h.onUnsetAlias(result, error, alias); }, true);
}

}  // namespace tarvo
