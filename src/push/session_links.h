// Where the parts of a push session meet: what the actions and the device
// registration read of the session, and what the session asks of the actions
// around a login.
#ifndef TARVO_PUSH_SESSION_LINKS_H
#define TARVO_PUSH_SESSION_LINKS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tarvo/push.h"

namespace xmpp {
class Client;
}  // namespace xmpp

namespace tarvo {

// A stamp for one state of a session's records: unique in the process and
// never 0, so that a copy stamped with it is current exactly while the
// records keep it.
inline std::uint64_t newRecordsStamp() {
    static std::atomic<std::uint64_t> s_next{1};
    return s_next.fetch_add(1, std::memory_order_relaxed);
}

// The session's login records and stream, as one copy taken in one step.
struct SessionRecords {
    PushAppInfo appInfo;
    PushLoginInfo loginInfo;
    // From login() until logout().
    bool loginRequested = false;
    std::shared_ptr<xmpp::Client> client;
};

// Of the records, what decides where an action goes: no text is copied.
struct SessionStream {
    bool loginRequested = false;
    std::shared_ptr<xmpp::Client> client;
};

// What the session offers the other parts. Any thread; never calls back.
class SessionView {
public:
    virtual ~SessionView() = default;
    virtual SessionRecords records() const = 0;
    // records().loginRequested and records().client, without the texts.
    virtual SessionStream stream() const = 0;
    // records()' client assigned to `client`, and its application and login
    // to `app` and `login` (whose texts keep their storage: a received
    // message reads them every time) unless `stamp` says they hold them
    // already; `stamp` becomes the stamp of the records read.
    virtual void readRecords(PushAppInfo& app, PushLoginInfo& login, std::shared_ptr<xmpp::Client>& client,
                             std::uint64_t& stamp) const = 0;
    // Stores the application record of a registerDevice.
    virtual void rememberApp(const PushAppInfo& app) = 0;
};

// What the session asks of the actions around its logins, never while it
// holds a lock of its own: an action issued while a login is under way is
// held for the login's stream.
class ActionHold {
public:
    virtual ~ActionHold() = default;
    // A login starts: the registration record it brings, and actions are
    // held until its stream client exists.
    virtual void beginLogin(const PushRegInfo& regInfo) = 0;
    // Opens the delivery store of the login's application, when the settings
    // name one. I/O thread, before the login's attempt.
    virtual void openStore(const std::string& appId) = 0;
    // Moves what `client` queued for after a login it will never have to the
    // front of the held actions (they are older).
    virtual void holdUnsent(xmpp::Client& client) = 0;
    // Hands what was held to the attempt's new stream client, in order, and
    // ends the hold. I/O thread.
    virtual void handOverHeld(const std::shared_ptr<xmpp::Client>& client) = 0;
    // Drops the held actions and ends the hold (a logout); how many there were.
    virtual std::size_t dropHeld() = 0;
};

}  // namespace tarvo

#endif  // TARVO_PUSH_SESSION_LINKS_H
