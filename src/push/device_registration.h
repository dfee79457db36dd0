// DeviceRegistration: the registration service's form post and reply,
// turned into the host's login record.
#ifndef TARVO_PUSH_DEVICE_REGISTRATION_H
#define TARVO_PUSH_DEVICE_REGISTRATION_H

#include <string>

#include "push/session_context.h"
#include "push/session_links.h"

namespace tarvo {

// Device registration of one session. registerDevice may be called from any
// thread; the exchanges run one at a time per session, in the order of the
// calls, each on the transfer pool with the application record current when
// it starts, and each reports on the session's I/O context. The session's
// stop (a logout, its end, the end of the process) ends an exchange through
// its abort check.
class DeviceRegistration {
public:
    DeviceRegistration(SessionContext& context, SessionView& session)
        : m_context(context), m_session(session) {}

    void registerDevice(const PushAppInfo& app);

private:
    void registerDeviceTask();
    void finishRegistration(int result, const PushError& error, PushLoginInfo login, const PushAppInfo& app);
    std::string makeResource(const PushAppInfo& app) const;

    SessionContext& m_context;
    SessionView& m_session;
    // I/O context only: an exchange is under way, and how many more
    // registerDevice calls wait for it.
    bool m_registering = false;
    int m_waiting = 0;
};

}  // namespace tarvo

#endif  // TARVO_PUSH_DEVICE_REGISTRATION_H
