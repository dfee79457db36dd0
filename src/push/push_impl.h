// PushImpl: the object behind every PushClient, a thin facade over the
// session, the device registration and the actions that it owns.
#ifndef TARVO_PUSH_PUSH_IMPL_H
#define TARVO_PUSH_PUSH_IMPL_H

#include <atomic>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "push/device_registration.h"
#include "push/host_loop.h"
#include "push/push_actions.h"
#include "push/push_session.h"
#include "push/session_context.h"
#include "tarvo/push.h"
#include "util/thread_annotations.h"
#include "xmpp/client.h"

namespace tarvo {

// The push session as the host sees it. Each operation goes to the part that
// does that job: PushSession (login, logout, reconnect policy and the
// stream's reports), DeviceRegistration, PushActions (the actions and their
// envelope). The three meet through SessionContext and the small interfaces
// of session_links.h. Host threads call the PushClient operations; every
// callback but the immediate onRegisterApp runs on the session's I/O
// context. Deleted on that context (destroyPushClient posts it): tasks,
// timer completions and transfer outcomes hold only a weak life token, so
// none reaches a deleted session.
//
// The immediate onRegisterApp runs on the thread that called registerApp,
// without the handler mutex. So that it never outlives its handler or its
// session, the registerApp calls in progress are counted: setHandler returns
// only once none is in progress, and the deletion waits for the last of them
// to return (that one posts it again).
// The dispatches of a host loop (useHostLoop) are counted the same way for
// the deletion only: setHandler may be called inside a dispatched callback.
//
// PushControl comes after the three bases, so PushClient stays the primary
// base at offset 0 with its slots as they were.
class PushImpl : public PushClient,
                 public xmpp::MessageHandler,
                 public xmpp::ConnectionListener,
                 public PushControl {
public:
    using SettingsSource = SessionContext::SettingsSource;

    explicit PushImpl(SettingsSource settings);
    ~PushImpl() override;

    // PushClient
    void setHandler(PushHandler* handler) override;
    const std::vector<std::string>& aliases() override;
    const std::vector<std::string>& topics() override;
    void registerDevice(const PushAppInfo& app) override;
    void login(const PushAppInfo& appInfo, const PushLoginInfo& loginInfo,
               const PushRegInfo& regInfo) override;
    void logout() override;
    bool isConnected() override;
    void registerApp(void* reserved) override;
    void unregisterApp() override;
    void setAlias(const std::string& alias, const std::string& category) override;
    void unsetAlias(const std::string& alias, const std::string& category) override;
    void subscribe(const std::string& topic, const std::string& category) override;
    void unsubscribe(const std::string& topic, const std::string& category) override;

    // PushControl
    void reconnectNow() override;
    PushConnectionInfo connectionInfo() override;
    // Messages the delivery store kept from the handler as repeats (each
    // acknowledged again). Any thread.
    std::uint64_t duplicatesDropped() const { return m_actions.duplicatesDropped(); }
    int useHostLoop() override;
    std::size_t dispatch(std::size_t most) override;
    PushStats stats() override;

    // xmpp::MessageHandler: opens the envelope of a received message stanza.
    bool handleMessage(xmpp::Message* message) override;

    // xmpp::ConnectionListener
    void onConnect() override;
    void onDisconnect(const boost::system::error_code& error) override;

    // Deletes `client` on its I/O context, where its callbacks run, so that
    // none is running while it goes; a registerApp call in progress on another
    // thread is let return first.
    // `done`, when given, is set once the deletion has run.
    static void deleteOnIoThread(PushClient* client, std::promise<void>* done = nullptr);
    // True where waiting for a deletion could wait for itself: on an I/O
    // thread, inside an immediate onRegisterApp or a dispatched callback.
    static bool waitingCouldDeadlock();
    // True on the I/O thread this session runs on.
    bool onItsIoThread() const { return m_context.io().get_executor().running_in_this_thread(); }

    // The id of this client's diagnostic lines (tarvo::clientId).
    std::uint64_t clientId() const { return m_context.clientId(); }

private:
    // Counts one registerApp call or one dispatch for its lifetime.
    class HostCall;
    // Sets the deletion's completion last of all, after every member is gone.
    struct DeletionNotice {
        std::promise<void>* m_done = nullptr;
        ~DeletionNotice() {
            if (m_done) m_done->set_value();
        }
    };

    // Deletes the session now, or marks it for the last registerApp call in
    // progress to delete. On the I/O context.
    void retire();

    DeletionNotice m_deletionNotice;
    // Made by useHostLoop and kept to the end: declared before the parts, so
    // that it outlives them (the context calls it).
    std::unique_ptr<HostLoop> m_hostLoop GUARDED_BY(m_hostLoopMutex);
    std::atomic<HostLoop*> m_hostLoopInUse{nullptr};
    Mutex m_hostLoopMutex;

    // Declared before the parts: they hold references to it.
    SessionContext m_context;
    PushActions m_actions;
    PushSession m_session;
    DeviceRegistration m_registration;

    Mutex m_callsMutex;
    std::condition_variable m_callsEnded;
    int m_registerAppCalls GUARDED_BY(m_callsMutex) = 0;
    int m_dispatchCalls GUARDED_BY(m_callsMutex) = 0;
    bool m_retired GUARDED_BY(m_callsMutex) = false;
};

}  // namespace tarvo

#endif  // TARVO_PUSH_PUSH_IMPL_H
