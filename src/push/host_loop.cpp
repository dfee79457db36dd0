// HostLoop: the queue of a client's callbacks that the host's loop runs.
#include "push/host_loop.h"

#include <exception>
#include <string>

#include "util/diag.h"

namespace tarvo {

void HostLoop::setTarget(PushHandler* target) {
    std::lock_guard<std::recursive_mutex> running(m_dispatchMutex);
    m_target.store(target);
    if (target == nullptr) {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.clear();
        m_signal.clear();
    }
}

std::size_t HostLoop::pending() const {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

void HostLoop::queue(Call call) {
    if (m_target.load() == nullptr) return;
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.push_back(std::move(call));
    if (m_queue.size() == 1) m_signal.raise();
}

std::size_t HostLoop::dispatch(std::size_t most) {
    std::deque<Call> batch;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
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
    std::lock_guard<std::recursive_mutex> running(m_dispatchMutex);
    for (Call& call : batch) {
        // A target changed by a callback of this batch applies to the rest.
        PushHandler* target = m_target.load();
        if (target == nullptr) break;
        std::string failure;
        try {
            call(*target);
        } catch (const std::exception& e) {
            failure = std::string("exception from the host's callback: ") + e.what();
        } catch (...) {
            failure = "exception from the host's callback";
        }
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
    queue([=](PushHandler& h) { h.onSubscribe(result, error, topic); });
}
void HostLoop::onUnsubscribe(int result, const PushError& error, const std::string& topic) {
    queue([=](PushHandler& h) { h.onUnsubscribe(result, error, topic); });
}
void HostLoop::onSetAlias(int result, const PushError& error, const std::string& alias) {
    queue([=](PushHandler& h) { h.onSetAlias(result, error, alias); });
}
void HostLoop::onUnsetAlias(int result, const PushError& error, const std::string& alias) {
    queue([=](PushHandler& h) { h.onUnsetAlias(result, error, alias); });
}

}  // namespace tarvo
