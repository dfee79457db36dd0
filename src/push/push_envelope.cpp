// The session side of the action envelope: wrapping an action into a
// container and a message stanza, and opening received ones.
#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <exception>
#include <optional>

#include "payload/crypto.h"
#include "payload/envelope.h"
#include "payload/push_types.h"
#include "payload/serialization.h"
#include "push/push_actions.h"
#include "util/diag.h"
#include "xml/tag.h"
#include "xmpp/client.h"
#include "xmpp/stanza.h"

namespace tarvo {

std::int32_t PushActions::channelNumber(const std::string& channel) {
    std::int32_t number = 0;
    return boost::conversion::try_lexical_convert(channel, number) ? number : 0;
}

bool PushActions::sendAction(int type, const std::string& body) {
    bool sent = false;
    guarded(kDiagActionNotSent, [&] { sent = sendAction(type, body, snapshot()); });
    return sent;
}

bool PushActions::sendAction(int type, const std::string& body, const Snapshot& state) {
    bool sent = false;
    guarded(kDiagActionNotSent, [&] {
        Snapshot now = state;
        sent = holdAction(type, body, now) || deliverAction(type, body, now);
    });
    return sent;
}

bool PushActions::holdAction(int type, const std::string& body, Snapshot& state) {
    MutexLock lock(m_mutex);
    SessionStream session = m_session.stream();
    if (!session.loginRequested) return false;
    // An acknowledgement belongs to the stream that delivered the message and
    // awaits no answer: while that stream lives it goes out on it, ahead of
    // the closing tag a replacing login will queue.
    const bool live = session.client && !session.client->ended();
    if (live && (!m_attemptPending || type == ActionType::AckMessage)) {
        state.client = std::move(session.client);
        return false;
    }
    Snapshot held = state;
    held.client.reset();
    m_held.push_back([this, type, body, held](const std::shared_ptr<xmpp::Client>& client) {
        Snapshot now = held;
        now.client = client;
        deliverAction(type, body, now);
    });
    return true;
}

bool PushActions::routeAck(Snapshot& state) {
    // The acknowledgement's half of holdAction's rule.
    SessionStream session = m_session.stream();
    if (!session.loginRequested) return true;
    if (!session.client || session.client->ended()) return false;
    state.client = std::move(session.client);
    return true;
}

void PushActions::beginLogin(const PushRegInfo& regInfo) {
    {
        MutexLock lock(m_mutex);
        m_regInfo = regInfo;
        m_regStamp = newRecordsStamp();
        m_lastMessageId.clear();
        m_attemptPending = true;
    }
    flushBatchSoon();
}

void PushActions::flushBatchSoon() {
    // Ahead of the attempt that replaces the stream (posted after this), so
    // that the acknowledgements of the open batch still go out on it.
    m_context.post([this] { finishBatch(); });
}

void PushActions::holdUnsent(xmpp::Client& client) {
    std::deque<std::string> texts = client.takePending();
    MutexLock lock(m_mutex);
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
        m_held.push_front(
            [text = std::move(*it)](const std::shared_ptr<xmpp::Client>& next) { next->send(text); });
    }
}

std::size_t PushActions::heldCount() const {
    MutexLock lock(m_mutex);
    return m_held.size();
}

std::size_t PushActions::dropHeld() {
    // A logout seals the stream at once: the acknowledgements of a batch
    // not yet committed are not sent, and the server's resend of those
    // messages at the next login is answered from the store.
    MutexLock lock(m_mutex);
    const std::size_t count = m_held.size();
    m_held.clear();
    m_attemptPending = false;
    return count;
}

void PushActions::handOverHeld(const std::shared_ptr<xmpp::Client>& client) {
    // Actions issued meanwhile keep being held until the queue is empty, so
    // none overtakes an older one.
    for (;;) {
        std::deque<std::function<void(const std::shared_ptr<xmpp::Client>&)>> batch;
        {
            MutexLock lock(m_mutex);
            if (m_held.empty()) {
                m_attemptPending = false;
                return;
            }
            batch.swap(m_held);
        }
        for (auto& action : batch) action(client);
    }
}

namespace {

// What an action goes out in, one set per thread and refilled per action:
// the container's texts, the stanza's addresses and identifiers and the
// scratch bytes keep their storage from one acknowledgement to the next, so
// enveloping one allocates nothing but the text that is sent. Every field a
// container writes is set per action (its metaInfo never is).
struct Outgoing {
    Outgoing() : message(xmpp::Jid()) {
        message.m_encrypted = true;
        message.m_type = "push";
    }
    QzPushActionContainer action;
    xmpp::Message message;
    std::string container;
    std::string key;
};

thread_local Outgoing t_outgoing;

}  // namespace

bool PushActions::deliverAction(int type, const std::string& body, const Snapshot& state) {
    bool sent = false;
    // An action that cannot be enveloped is reported ("action not sent: " and
    // the reason) and not sent; no exception reaches the host.
    guarded(kDiagActionNotSent, [&] {
        if (type != ActionType::Registration) softAssert(!body.empty(), "!action.empty()");
        const std::shared_ptr<const PushSettings> current = settings();
        QzPushActionContainer& container = t_outgoing.action;
        container.action = type;
        container.isRequest = true;
        container.__set_appid(state.appInfo.m_appId);
        container.__set_packageName(state.appInfo.m_packageName);
        Target& target = container.target;
        target.channelId = channelNumber(current->m_channel);
        target.userId = state.loginInfo.m_userId;
        target.__set_server(current->m_serviceDomain);
        target.__set_resource(state.loginInfo.m_resource);
        target.__set_isPreview(false);
        if (type == ActionType::Registration) {
            // No registration secret exists yet.
            container.encryptAction = false;
            container.pushAction = body;
        } else {
            container.encryptAction = true;
            encryptActionBodyInto(state.regInfo.m_regSecret, current->m_actionIv, body, container.pushAction);
        }
        std::string text;
        const bool built = buildPushMessage(container, state, *current, text);
        // A large action's bytes are not kept for the life of the thread.
        if (container.pushAction.capacity() > 64 * 1024) std::string().swap(container.pushAction);
        if (!built) {
            diag("message.get()");
            return;
        }
        // The same bytes as the message's element tree would give.
        state.client->send(std::move(text));
        SessionCounters::bump(m_context.counters().messagesOut);
        sent = true;
    });
    return sent;
}

bool PushActions::buildPushMessage(const QzPushActionContainer& container, const Snapshot& state,
                                   const PushSettings& current, std::string& text) {
    if (!state.client) {
        diag("m_xmpp");
        return false;
    }
    Outgoing& out = t_outgoing;
    xmpp::Message& message = out.message;
    message.m_to.setServer(current.m_serviceDomain);
    message.m_chid = current.m_channel;
    message.m_from = state.client->jid();
    message.m_id = state.client->getID();
    serializeStructInto(container, out.container);
    payloadKeyInto(state.loginInfo.m_security, message.m_id, out.key);
    // The stanza is written around its payload, which is then enciphered
    // and encoded straight into it.
    std::size_t payloadAt = 0;
    text = message.xmlAround(state.client->jid().full(), base64EncodedSize(out.container.size()), payloadAt);
    std::string error;
    const bool sealed = encryptPayloadTo(out.key, out.container, text.data() + payloadAt, &error);
    if (out.container.capacity() > 64 * 1024) std::string().swap(out.container);
    if (!sealed) {
        text.clear();
        diag(DiagLevel::Error, "action not sent: " + error);
        return false;
    }
    return true;
}

namespace {

// The bytes of the message being opened on this thread: the decoded
// container and the decrypted action are held in buffers kept per thread,
// so that opening a message allocates nothing for them once the buffers
// have grown to the size of the messages (the host's thread and the I/O
// thread each have their own).
// A buffer grown past kScratchKeep by an unusually large message is given
// back afterwards rather than kept for the life of the thread.
thread_local std::string t_containerBytes;
thread_local std::string t_actionBytes;
thread_local std::string t_payloadKey;
constexpr std::size_t kScratchKeep = 64 * 1024;

void trimScratch(std::string& scratch) {
    if (scratch.capacity() > kScratchKeep) std::string().swap(scratch);
}

// How many messages this thread is opening: more than one only when a host's
// callback leads to another (the structures kept below serve the outermost).
thread_local int t_openDepth = 0;

thread_local QzPushActionContainer t_container;
thread_local QzPushActionSendMessage t_message;

// The structure a message is decoded into: `kept`, reset to a fresh
// structure's state by assignment (every field and presence flag as a new
// one has them, the texts keeping their storage), or for a nested message a
// fresh one in `nested`.
template <class Struct>
Struct& decodedStruct(Struct& kept, std::optional<Struct>& nested) {
    if (t_openDepth > 1) return nested.emplace();
    static const Struct s_fresh;
    kept = s_fresh;
    return kept;
}

}  // namespace

void PushActions::readSnapshot(Snapshot& s) const {
    m_session.readRecords(s.appInfo, s.loginInfo, s.client, s.recordsStamp);
    MutexLock lock(m_mutex);
    if (s.regStamp != m_regStamp) {
        s.regInfo = m_regInfo;
        s.regStamp = m_regStamp;
    }
    s.appRegistered = m_appRegistered;
}

bool PushActions::handleMessage(xmpp::Message* message) {
    const xmpp::StanzaExtension* found = message->findExtension(xmpp::ExtMessageS);
    if (found == nullptr) {
        diag("s != NULL");
        return true;
    }
    const std::string& text = static_cast<const xmpp::MessageS*>(found)->m_payload;
    // One copy of the records serves the opening, the dispatch and the
    // acknowledgement of this message. It and the decoded structures are
    // kept by the thread, so that their texts keep their storage, except in
    // a message opened from inside the handling of another (a host's
    // callback); the client is let go after the message, so that the thread
    // never keeps a stream alive.
    thread_local Snapshot t_state;
    Snapshot nested;
    Snapshot& state = t_openDepth == 0 ? t_state : nested;
    struct Release {
        Snapshot& state;
        ~Release() {
            state.client.reset();
            --t_openDepth;
            trimScratch(t_containerBytes);
            trimScratch(t_actionBytes);
            trimScratch(t_container.pushAction);
            trimScratch(t_message.message.payload);
        }
    } release{state};
    ++t_openDepth;
    try {
        std::string& bytes = t_containerBytes;
        readSnapshot(state);
        if (message->m_encrypted) {
            std::string error;
            payloadKeyInto(state.loginInfo.m_security, message->m_id, t_payloadKey);
            if (!decryptPayloadInto(t_payloadKey, text, bytes, &error)) {
                diag(error);
                diag(kDiagFalse);
                return true;
            }
        } else {
            base64DecodeInto(text, bytes);
        }
        std::optional<QzPushActionContainer> nestedContainer;
        QzPushActionContainer& container = decodedStruct(t_container, nestedContainer);
        if (deserializeStruct(bytes, container)) {
            dispatchAction(container, state);
        } else {
            diag(kDiagDone);
        }
    } catch (const std::exception& e) {
        diag(e.what());
        diag(kDiagFalse);
    } catch (...) {
        diag(kDiagFalse);
    }
    return true;
}

namespace {

// Decodes the inner action of `container` into `action`, opening the AES
// layer with `regSecret` and `actionIv` when the container says so (`decrypt`
// false skips it regardless).
template <class Action>
bool openAction(const QzPushActionContainer& container, const std::string& regSecret,
                const std::string& actionIv, bool decrypt, Action& action) {
    if (decrypt && container.encryptAction) {
        decryptActionBodyInto(regSecret, actionIv, container.pushAction, t_actionBytes);
        return deserializeStruct(t_actionBytes, action);
    }
    return deserializeStruct(container.pushAction, action);
}

}  // namespace

void PushActions::dispatchAction(const QzPushActionContainer& container, Snapshot& state) {
    const std::string& regSecret = state.regInfo.m_regSecret;
    auto run = [&](auto action, bool decrypt, auto handle) {
        if (openAction(container, regSecret, settings()->m_actionIv, decrypt, action)) {
            handle(action);
        } else {
            diag(kDiagDone);
        }
    };
    switch (container.action) {
        case ActionType::Registration:
            run(QzPushActionRegistrationResult(), false,
                [this](const QzPushActionRegistrationResult& a) { handleRegistrationResult(a); });
            break;
        case ActionType::UnRegistration:
            run(QzPushActionUnRegistrationResult(), true,
                [this](const QzPushActionUnRegistrationResult& a) { handleUnRegistrationResult(a); });
            break;
        case ActionType::Subscription:
            run(QzPushActionSubscriptionResult(), true,
                [this](const QzPushActionSubscriptionResult& a) { handleSubscriptionResult(a); });
            break;
        case ActionType::UnSubscription:
            run(QzPushActionUnSubscriptionResult(), true,
                [this](const QzPushActionUnSubscriptionResult& a) { handleUnSubscriptionResult(a); });
            break;
        case ActionType::SendMessage: {
            // The one action a flood brings: decoded into storage the thread keeps.
            std::optional<QzPushActionSendMessage> nested;
            QzPushActionSendMessage& message = decodedStruct(t_message, nested);
            if (openAction(container, regSecret, settings()->m_actionIv, true, message)) {
                handleSendMessage(container, message, state);
            } else {
                diag(kDiagDone);
            }
            break;
        }
        case ActionType::SetConfig:
        case ActionType::Command:
            run(QzPushActionCommandResult(), true,
                [this](const QzPushActionCommandResult& a) { handleCommandResult(a); });
            break;
        case ActionType::Notification:
            run(QzPushActionNotification(), true,
                [this](const QzPushActionNotification& a) { handleNotification(a); });
            break;
        default:
            diag(kDiagFalse);
            break;
    }
}

}  // namespace tarvo
