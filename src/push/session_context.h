// What the three parts of a push session share: the I/O context they run on,
// the settings, the host's handler, and the life token their tasks hold.
#ifndef TARVO_PUSH_SESSION_CONTEXT_H
#define TARVO_PUSH_SESSION_CONTEXT_H

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "http/transfer_pool.h"
#include "tarvo/push.h"
#include "util/diag.h"
#include "util/session_counters.h"
#include "util/thread_annotations.h"

namespace tarvo {

// What the transfers on the pool's threads read of the session as a whole:
// they hold it by a shared reference, never the session itself. The stops of
// the parts are their own (the login's attempt number, a registration's
// cancel token); this one is the session's end, with end() its one writer.
struct TransferGate {
    std::atomic<bool> ended{false};

    // The abort check every transfer of the session shares.
    bool stopping() const { return ended || TransferPool::instance().closing(); }
};

// The shared frame of a session. Tasks posted through it, and the outcomes
// of transfers run through it, run on the session's I/O context only while
// the session lives (end() is the first step of its destruction, on that
// context). Callbacks go to the handler (the host's, or the HostLoop that
// queues them for the host's loop) under m_handlerMutex, which is held
// during every callback and by setHandler; a callback the stream brings
// also runs under the connection's handler lock, taken before this one
// (docs/INTERNALS.md has the order). The tasks, transfers and outcomes run in
// the diagnostic scope of the session's client id.
class SessionContext {
public:
    // Where the session reads the settings in force. An attempt and a
    // registration take one snapshot at their start and pass it down; an
    // action's envelope (push_envelope.cpp) reads the values where it uses
    // them, so a change while the client runs may reach an action halfway.
    using SettingsSource = std::shared_ptr<const PushSettings> (*)();

    SessionContext(SettingsSource settings, boost::asio::io_context& io)
        : m_settings(settings), m_io(io), m_life(std::make_shared<char>(0)) {}
    SessionContext(const SessionContext&) = delete;
    SessionContext& operator=(const SessionContext&) = delete;

    boost::asio::io_context& io() const { return m_io; }
    std::shared_ptr<const PushSettings> settings() const { return m_settings(); }
    TransferGate& gate() { return *m_gate; }
    const std::shared_ptr<TransferGate>& sharedGate() const { return m_gate; }
    // The session's counters; shared with its stream clients, which may
    // outlive it by their close.
    SessionCounters& counters() const { return *m_counters; }
    const std::shared_ptr<SessionCounters>& sharedCounters() const { return m_counters; }
    // Weak copies travel with every task and timer completion.
    std::weak_ptr<char> life() const { return m_life; }
    // The id the client's diagnostic lines carry (DiagClientScope).
    std::uint64_t clientId() const { return m_clientId; }

    // Nothing posted for the session runs from now on, and its transfers in
    // flight end at their next abort check.
    void end() {
        m_life.reset();
        m_gate->ended = true;
        // Its queued transfers leave the pool now rather than at their turn.
        TransferPool::instance().sweep();
    }

    void setHandler(PushHandler* handler) EXCLUDES(m_handlerMutex) {
        MutexLock lock(m_handlerMutex);
        m_handler = handler;
    }
    PushHandler* handler() const { return m_handler.load(); }

    // Posts `task` to the I/O context; it runs only while the session lives.
    void post(std::function<void()> task) {
        std::weak_ptr<char> life = m_life;
        boost::asio::post(m_io, [life, client = m_clientId, task = std::move(task)] {
            const DiagClientScope scope(client);
            if (life.lock()) task();
        });
    }

    // Runs `work` in `lane` of the transfer pool and then `done(outcome)` on
    // the I/O context, unless the session is gone by then. Where `aborted`
    // holds when the turn of `work` comes, or when the pool sweeps before
    // then, `work` never runs and `done(ifAborted)` follows instead. `work` and
    // `aborted` must not touch the session: they may outlive it.
    template <class Work, class Done, class Outcome>
    void offload(TransferPool::Lane lane, TransferPool::AbortCheck aborted, Work work, Done done,
                 Outcome ifAborted) {
        std::weak_ptr<char> life = m_life;
        boost::asio::io_context* io = &m_io;
        const std::uint64_t client = m_clientId;
        auto answer = [life, io, client, done](Outcome outcome) {
            boost::asio::post(*io, [life, client, done, outcome]() mutable {
                const DiagClientScope scope(client);
                if (life.lock()) done(std::move(outcome));
            });
        };
        TransferPool::instance().run(
            lane,
            [work, answer, client]() mutable {
                const DiagClientScope scope(client);
                answer(work());
            },
            std::move(aborted), [answer, ifAborted] { answer(ifAborted); });
    }

    // Calls `callback(handler)` under m_handlerMutex when a handler is set.
    // True when the callback ran and returned normally (false when no
    // handler was set or it threw).
    template <class Callback>
    bool notify(Callback callback) EXCLUDES(m_handlerMutex);

private:
    const SettingsSource m_settings;
    boost::asio::io_context& m_io;
    Mutex m_handlerMutex;
    std::atomic<PushHandler*> m_handler{nullptr};
    const std::shared_ptr<TransferGate> m_gate = std::make_shared<TransferGate>();
    const std::shared_ptr<SessionCounters> m_counters = std::make_shared<SessionCounters>();
    std::shared_ptr<char> m_life;
    const std::uint64_t m_clientId = newClientId();
};

template <class Callback>
bool SessionContext::notify(Callback callback) {
    if (m_handler.load() == nullptr) return false;
    // An exception thrown by the host stays here: it must not unwind through
    // the stream client (which would leave the login half done) nor end the
    // I/O thread's task. It is reported once the handler mutex is released.
    std::string failure;
    bool returned = false;
    {
        MutexLock lock(m_handlerMutex);
        if (PushHandler* handler = m_handler.load()) {
            try {
                callback(handler);
                returned = true;
            } catch (const std::exception& e) {
                failure = std::string("exception from the host's callback: ") + e.what();
            } catch (...) {
                failure = "exception from the host's callback";
            }
        }
    }
    if (!failure.empty()) diag(DiagLevel::Error, failure);
    return returned;
}

}  // namespace tarvo

#endif  // TARVO_PUSH_SESSION_CONTEXT_H
