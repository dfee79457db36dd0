// Push actions of the emulator's push server: opening the client's action
// containers, answering them, and the server's own deliveries.
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <functional>
#include <tuple>

#include "emulator/push_crypto.h"
#include "emulator/push_envelope.h"
#include "emulator/push_server.h"
#include "emulator/push_server_io.h"
#include "emulator/push_session.h"

namespace emulator {

namespace {

// Takes a client's push action from stanza to answer: the stanza is opened with the device's
// registry record, a sealed body is opened with the registration secret, the device state is
// changed and a result goes back. m_mutex guards the device states and is held only for short
// copies and changes, while events are emitted with it released. Changes are captured as copies
// from before and after, and emitChanges turns their difference into events and a callback.
// Registrations can also be loaded from saved state, which reports nothing, or expired by the
// server, which does.
enum Action {
    Registration = 1,
    UnRegistration = 2,
    Subscription = 3,
    UnSubscription = 4,
    SendMessage = 5,
    AckMessage = 6,
    Notification = 9,
    Command = 10
};

std::string randomBytes(std::size_t n) {
    std::string raw(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(n));
    return raw;
}

std::string hexOf(const std::string& raw) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a signed byte of 0x80 or more would give a negative index. The
    // high half comes first, so 0x3f becomes "3f".
    for (unsigned char c : raw) out += {hex[c >> 4], hex[c & 15]};
    return out;
}

// Comma-separated topics, empty pieces dropped.
std::vector<std::string> topicPieces(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further comma, find gives npos, which min turns into the end of the text.
        // "a,,b" yields "a" at 0, an empty piece at 2 that is dropped and "b" at 3; start then
        // becomes 5, past the size of 4, and the loop ends.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// Keeps topics and aliases free of duplicates in the order they were first added, so a repeated
// subscription leaves the list equal and causes no event.
void addOnce(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

void removeAll(std::vector<std::string>& list, const std::string& value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

bool holds(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

const char* actionName(int action) {
    static const char* names[] = {"",
                                  "Registration",
                                  "UnRegistration",
                                  "Subscription",
                                  "UnSubscription",
                                  "SendMessage",
                                  "AckMessage",
                                  "SetConfig",
                                  "ReportFeedback",
                                  "Notification",
                                  "Command",
                                  "MultiConnectionBroadcast",
                                  "MultiConnectionResult",
                                  "ConnectionKick"};
    // 13 is the last index of the table, whose entry 0 is a filler; a new name needs a new bound.
    // Some named actions, such as 7, have no case in answerAction: they are reported under their
    // name and then rejected as unexpected.
    return action >= 1 && action <= 13 ? names[action] : "unknown";
}

}  // namespace

// Runs the whole exchange for one stanza. Each failure goes through `fail`, which adds the reason
// to the connection's record and emits action.rejected; the client itself gets no answer then.
void PushServer::handleMessageStanza(PushSession& session, const XmlElement& message) {
    auto fail = [&](const std::string& why) {
        update(session.id(), [&](ConnectionRecord& r) { r.actionErrors.push_back(why); });
        JsonValue fields = JsonValue::object();
        fields["connection"] = session.id();
        fields["userId"] = session.userId();
        fields["reason"] = why;
        emit("action.rejected", fields);
    };
    // Looked up again for each stanza, because the device may have left the registry while its
    // session stayed open.
    const auto record = m_registry.find(session.userId());
    if (!record) return fail("device no longer registered");
    std::string why;
    const auto container = openMessageStanza(message, record->security, why);
    if (!container) return fail(why);
    std::string body = container->pushAction;
    // This is a second layer inside the stanza's own encryption. A first registration cannot use
    // it, as the client learns the secret only from the answer.
    if (container->encryptAction) {
        std::string secret;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Copied out so that the decryption below runs without holding the lock.
            secret = m_devices[session.userId()].regSecret;
        }
        auto opened = openAction(secret, m_options.actionIv, body);
        if (!opened) return fail("action body does not decrypt");
        body = std::move(*opened);
    }
    ReceivedAction received;
    received.action = container->action;
    received.encryptAction = container->encryptAction;
    received.isRequest = container->isRequest;
    received.appid = container->appid;
    received.packageName = container->packageName;
    received.targetUserId = container->target.userId;
    received.targetResource = container->target.resource;
    received.stanzaId = message.attribute("id");
    // The body as opened, even where encryptAction says that it arrived sealed.
    received.body = body;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the action is handled, so one that does not decode or is unexpected is
        // in the history too. Stanzas and bodies that could not be opened never get this far.
        m_devices[session.userId()].addReceived(std::move(received));
    }
    JsonValue fields = JsonValue::object();
    fields["userId"] = session.userId();
    fields["action"] = container->action;
    fields["name"] = actionName(container->action);
    // Emitted ahead of the answer so that the log shows the action before the changes it causes.
    emit("action.received", fields);
    // An empty reply alone is not a failure, since an acknowledgement gets none; a rejection is
    // told by `why`.
    const std::string reply = answerAction(session, *container, body, why);
    if (!why.empty()) fail(why);
    if (!reply.empty()) session.write(reply);
    notifyChange();
}

// Wraps a container for this session under the device's current registry record. The result is
// empty when the device has left the registry or the stanza cannot be built, and the caller then
// sends nothing.
std::string PushServer::stanzaFor(const PushSession& session, const tarvo::QzPushActionContainer& container) {
    const auto record = m_registry.find(session.userId());
    if (!record) return std::string();
    return containerStanza(container, record->security, nextStanzaId(), session.fullJid(), m_options.domain)
        .value_or(std::string());
}

// Applies one opened action and returns the stanza to send back, or an empty string when there is
// none. A rejected action sets `why` and leaves the registration state as it was.
std::string PushServer::answerAction(const PushSession& session,
                                     const tarvo::QzPushActionContainer& container, const std::string& body,
                                     std::string& why) {
    const std::string& user = session.userId();
    std::int64_t code = 0;
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An error stored for this user and action number makes the answer a refusal: its code
        // goes into the result, and a non-zero code also blocks the state change. An entry for 3
        // affects subscriptions but not unsubscriptions, which are 4. Acknowledgements do not look
        // at it.
        auto it = m_actionErrors.find({user, container.action});
        if (it != m_actionErrors.end()) std::tie(code, reason) = it->second;
    }
    // The device as it was before this action: its secret seals the answer
    // (for an unregistration, the secret it is about to lose).
    auto seal = [&](int action, const std::string& plain, const DeviceState& before) -> std::string {
        const auto sealed = sealAction(before.regSecret, m_options.actionIv, plain);
        if (!sealed) {
            why = "no registration secret to seal the answer";
            return std::string();
        }
        // `true` marks the body as sealed. The container is built from the earlier state as well,
        // so that it matches the secret used.
        return stanzaFor(session, replyContainer(before, action, true, *sealed));
    };
    // Applies the change when the answer is a success; returns the state before.
    auto change = [&](const std::function<void(DeviceState&)>& apply) {
        DeviceState before;
        DeviceState after;
        {
            // Both copies and the change are made under one lock, so the difference emitted below
            // belongs to this action alone. With a non-zero code the copies are equal and nothing
            // is emitted.
            std::lock_guard<std::mutex> lock(m_mutex);
            before = m_devices[user].withoutHistory();
            if (code == 0) apply(m_devices[user]);
            after = m_devices[user].withoutHistory();
        }
        emitChanges(user, before, after);
        return before;
    };

    switch (container.action) {
        case Registration: {
            tarvo::QzPushActionRegistration request;
            // The comma expression sets `why` and then yields the empty reply; the other cases
            // reject an unreadable body in the same way.
            if (!decodeStruct(body, request)) return why = "registration does not decode", std::string();
            const auto device = m_registry.find(user);
            // A device whose registry entry has no app id may register any app. A stored error
            // comes first: its non-zero code skips this check and keeps its own reason.
            if (code == 0 && device && !device->appId.empty() && request.appId != device->appId) {
                code = 22;
                reason = "app id does not match the device";
            }
            // `change` hands back only the earlier state, but this answer needs the new id and
            // secret, so the same steps are written out here.
            DeviceState before;
            DeviceState after;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                DeviceState& d = m_devices[user];
                before = d.withoutHistory();
                if (code == 0) {
                    // A repeated registration of the same app keeps its id and secret.
                    if (!d.registered || d.appId != request.appId || d.regSecret.empty()) {
                        // Reached by a first registration, a different app or a return after
                        // unregistering. Eight random bytes make 16 hex digits, so an id has 19
                        // characters. Id and secret are replaced together.
                        d.regId = "reg" + hexOf(randomBytes(8));
                        d.regSecret = toBase64(randomBytes(16));
                    }
                    d.registered = true;
                    d.appId = request.appId;
                    d.packageName = request.packageName;
                }
                after = d.withoutHistory();
            }
            emitChanges(user, before, after);
            tarvo::QzPushActionRegistrationResult result;
            result.id = request.id;
            result.appId = request.appId;
            result.errorCode = code;
            if (!reason.empty()) result.__set_reason(reason);
            // A refusal carries no id or secret, even if the device still holds a pair from an
            // earlier registration.
            if (code == 0) {
                result.__set_regId(after.regId);
                result.__set_regSecret(after.regSecret);
            }
            // From here `after` only addresses the answer. On a refusal it still names the app
            // registered before, while the answer must go to the one that asked; the changes were
            // already emitted, so this edit does not show up in them.
            after.appId = request.appId;
            after.packageName = request.packageName;
            // Not sealed with the registration secret, because the client gets that secret from
            // this very answer. The stanza's own encryption still applies.
            return stanzaFor(session, replyContainer(after, Registration, false, encodeStruct(result)));
        }
        case UnRegistration: {
            tarvo::QzPushActionUnRegistration request;
            if (!decodeStruct(body, request)) return why = "unregistration does not decode", std::string();
            // Topics and aliases end with the registration, while the app id and package name
            // stay. Since `registered` is now false, registering the same app again makes a new id
            // and secret.
            const DeviceState before = change([](DeviceState& d) {
                d.registered = false;
                d.regId.clear();
                d.regSecret.clear();
                d.topics.clear();
                d.aliases.clear();
            });
            tarvo::QzPushActionUnRegistrationResult result;
            result.id = request.id;
            result.appId = request.appId;
            result.errorCode = code;
            if (!reason.empty()) result.__set_reason(reason);
            return seal(UnRegistration, encodeStruct(result), before);
        }
        case Subscription:
        case UnSubscription: {
            // Both requests have the same fields.
            tarvo::QzPushActionSubscription request;
            if (!decodeStruct(body, request)) return why = "subscription does not decode", std::string();
            const bool add = container.action == Subscription;
            // Each topic is applied by itself: subscribing to "a,b" when the device already has
            // "b" adds and reports only "a". The result repeats the request's text unsplit.
            const DeviceState before = change([&](DeviceState& d) {
                for (const auto& topic : topicPieces(request.topic))
                    add ? addOnce(d.topics, topic) : removeAll(d.topics, topic);
            });
            tarvo::QzPushActionSubscriptionResult result;
            result.id = request.id;
            result.__set_appId(request.appId);
            result.__set_errorCode(code);
            result.__set_topic(request.topic);
            if (!reason.empty()) result.__set_reason(reason);
            return seal(container.action, encodeStruct(result), before);
        }
        case Command: {
            tarvo::QzPushActionCommand request;
            if (!decodeStruct(body, request)) return why = "command does not decode", std::string();
            // Only the first argument can become an alias; the result still returns the full list.
            const std::string alias = request.cmdArgs.empty() ? std::string() : request.cmdArgs.front();
            // An unknown command name or a missing alias changes nothing, yet the command is
            // answered with the same code as a known one.
            const DeviceState before = change([&](DeviceState& d) {
                if (alias.empty()) return;
                if (request.cmdName == "set-alias") addOnce(d.aliases, alias);
                if (request.cmdName == "unset-alias") removeAll(d.aliases, alias);
            });
            tarvo::QzPushActionCommandResult result;
            result.id = request.id;
            result.appId = request.appId;
            result.cmdName = request.cmdName;
            result.errorCode = code;
            if (!reason.empty()) result.__set_reason(reason);
            result.__set_cmdArgs(request.cmdArgs);
            return seal(Command, encodeStruct(result), before);
        }
        case AckMessage: {
            tarvo::QzPushActionAckMessage ack;
            if (!decodeStruct(body, ack)) return why = "acknowledgement does not decode", std::string();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_devices[user].addAcked(ack.id);
                // Uses find, so a user with no held messages gets no empty list.
                auto kept = m_unacked.find(user);
                if (kept != m_unacked.end()) {
                    // Acknowledgements come mostly in delivery order.
                    auto& list = kept->second;
                    auto it = std::find_if(list.begin(), list.end(),
                                           [&](const HeldMessage& held) { return held.id == ack.id; });
                    // An id that is not held, as in a second acknowledgement, removes nothing here
                    // but is still recorded and reported.
                    if (it != list.end()) list.erase(it);
                }
            }
            JsonValue fields = JsonValue::object();
            fields["userId"] = user;
            fields["messageId"] = ack.id;
            emit("message.acked", fields);
            return std::string();
        }
        default:
            why = "unexpected action " + std::to_string(container.action);
            return std::string();
    }
}

// Works on the two copies alone and takes no lock, so callers must have released m_mutex. Equal
// copies lead to no event and no callback.
void PushServer::emitChanges(const std::string& userId, const DeviceState& before,
                             const DeviceState& after) const {
    JsonValue base = JsonValue::object();
    base["userId"] = userId;
    auto each = [&](const char* event, const char* field, const std::vector<std::string>& from,
                    const std::vector<std::string>& to) {
        // Reports what is in `from` but not in `to`, so swapping the two lists turns endings into
        // beginnings. With topics {a, b} before and {b, c} after, the calls below report "a" as
        // unsubscribed and "c" as subscribed.
        for (const auto& item : from) {
            if (holds(to, item)) continue;
            JsonValue fields = base;
            fields[field] = item;
            emit(event, fields);
        }
    };
    auto app = [&](const char* event, const DeviceState& state) {
        JsonValue fields = base;
        fields["appId"] = state.appId;
        fields["regId"] = state.regId;
        emit(event, fields);
    };
    // What ended first, then what began.
    const bool newRegistration = before.regId != after.regId;
    each("topic.unsubscribed", "topic", before.topics, after.topics);
    each("alias.unset", "alias", before.aliases, after.aliases);
    // Registrations are compared by id: repeating one for the same app emits neither event, while
    // changing the app emits the end of the old id and then the start of the new one.
    if (newRegistration && !before.regId.empty()) app("app.unregistered", before);
    if (newRegistration && !after.regId.empty()) app("app.registered", after);
    each("topic.subscribed", "topic", after.topics, before.topics);
    each("alias.set", "alias", after.aliases, before.aliases);
    // These are the fields that restoreRegistration copies back, apart from the user id; a new
    // saved field belongs in both places. A changed package name alone has no event but still
    // triggers the callback.
    const auto kept = [](const DeviceState& d) {
        return std::tie(d.registered, d.appId, d.packageName, d.regId, d.regSecret, d.topics, d.aliases);
    };
    if (m_options.onRegistrationChange && kept(before) != kept(after)) m_options.onRegistrationChange();
}

// Copies the saved fields one by one, so any history already held for the device stays. It does
// not call emitChanges: loading state is no new event and must not trigger the change callback.
void PushServer::restoreRegistration(const DeviceState& saved) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DeviceState& d = m_devices[saved.userId];
        d.userId = saved.userId;
        d.registered = saved.registered;
        d.appId = saved.appId;
        d.packageName = saved.packageName;
        d.regId = saved.regId;
        d.regSecret = saved.regSecret;
        d.topics = saved.topics;
        d.aliases = saved.aliases;
        ++m_version;
    }
    // Called after the lock is released, so a woken thread does not run straight into a mutex
    // still held here.
    m_changed.notify_all();
}

void PushServer::expireRegistration(const std::string& userId) {
    // Sealed with the secret the device still holds; it ends right after.
    notify(userId);
    DeviceState before;
    DeviceState after;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(userId);
        // An unknown user ends here with no event, and find, unlike operator[], creates no entry
        // for it.
        if (it == m_devices.end()) return;
        DeviceState& d = it->second;
        before = d.withoutHistory();
        // Resets the same five fields as an unregistration asked for by the client; keep the two
        // in step.
        d.registered = false;
        d.regId.clear();
        d.regSecret.clear();
        d.topics.clear();
        d.aliases.clear();
        after = d.withoutHistory();
        ++m_version;
    }
    m_changed.notify_all();
    // Reports the expiry through the same events as an unregistration: topics and aliases first,
    // then app.unregistered with the old id, taken from `before`.
    emitChanges(userId, before, after);
}

}  // namespace emulator
