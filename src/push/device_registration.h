// DeviceRegistration: the registration service's form post and reply,
// turned into the host's login record.
#ifndef TARVO_PUSH_DEVICE_REGISTRATION_H
#define TARVO_PUSH_DEVICE_REGISTRATION_H

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "push/session_context.h"
#include "push/session_links.h"
#include "util/thread_annotations.h"

namespace tarvo {

// Device registration of one session. registerDevice and cancel may be
// called from any thread; the exchanges run one at a time per session, in
// the order of the calls, each in the registration lane of the transfer pool
// with the application record current when it starts, and each reports on
// the session's I/O context. Each call holds the cancel token current when it
// is made; cancel() (a logout) sets that token and hands out a fresh one, so
// it ends the registrations asked for before it (a queued one answers
// Cancelled at once and never runs, a running one ends through its abort
// check) and none asked for after it. The session's end and the end of the
// process end an exchange too.
class DeviceRegistration {
public:
    DeviceRegistration(SessionContext& context, SessionView& session)
        : m_context(context), m_session(session) {}

    void registerDevice(const PushAppInfo& app);
    void cancel();

private:
    using CancelToken = std::shared_ptr<std::atomic<bool>>;

    void registerDeviceTask(CancelToken token);
    // Starts the next waiting registration unless one is under way; those
    // cancelled meanwhile are answered on the way.
    void startNext();
    void finishRegistration(int result, const PushError& error, PushLoginInfo login, const PushAppInfo& app);
    std::string makeResource(const PushAppInfo& app) const;

    SessionContext& m_context;
    SessionView& m_session;
    Mutex m_tokenMutex;
    CancelToken m_token GUARDED_BY(m_tokenMutex) = std::make_shared<std::atomic<bool>>(false);
    // I/O context only: an exchange is under way, and the tokens of the
    // registerDevice calls that wait for it, in order.
    bool m_registering = false;
    std::deque<CancelToken> m_waiting;
};

}  // namespace tarvo

#endif  // TARVO_PUSH_DEVICE_REGISTRATION_H
