// The session side of the action envelope: wrapping an action into a
// container and a message stanza, and opening received ones.
#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <exception>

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
    std::lock_guard<std::mutex> lock(m_mutex);
    const SessionRecords session = m_session.records();
    if (!session.loginRequested) return false;
    // An acknowledgement belongs to the stream that delivered the message and
    // awaits no answer: while that stream lives it goes out on it, ahead of
    // the closing tag a replacing login will queue.
    const bool live = session.client && !session.client->ended();
    if (live && (!m_attemptPending || type == ActionType::AckMessage)) {
        state.client = session.client;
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

void PushActions::beginLogin(const PushRegInfo& regInfo) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_regInfo = regInfo;
    m_lastMessageId.clear();
    m_attemptPending = true;
}

void PushActions::holdUnsent(xmpp::Client& client) {
    std::deque<std::string> texts = client.takePending();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
        m_held.push_front(
            [text = std::move(*it)](const std::shared_ptr<xmpp::Client>& next) { next->send(text); });
    }
}

std::size_t PushActions::dropHeld() {
    std::lock_guard<std::mutex> lock(m_mutex);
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
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_held.empty()) {
                m_attemptPending = false;
                return;
            }
            batch.swap(m_held);
        }
        for (auto& action : batch) action(client);
    }
}

bool PushActions::deliverAction(int type, const std::string& body, const Snapshot& state) {
    bool sent = false;
    // An action that cannot be enveloped is reported ("action not sent: " and
    // the reason) and not sent; no exception reaches the host.
    guarded(kDiagActionNotSent, [&] {
        QzPushActionContainer container;
        container.action = type;
        container.isRequest = true;
        container.__set_appid(state.appInfo.m_appId);
        container.__set_packageName(state.appInfo.m_packageName);
        Target target;
        target.channelId = channelNumber(settings()->m_channel);
        target.userId = state.loginInfo.m_userId;
        target.__set_server(settings()->m_serviceDomain);
        target.__set_resource(state.loginInfo.m_resource);
        target.__set_isPreview(false);
        container.target = target;
        if (type == ActionType::Registration) {
            // No registration secret exists yet.
            container.encryptAction = false;
            container.pushAction = body;
        } else {
            container.encryptAction = true;
            softAssert(!body.empty(), "!action.empty()");
            container.pushAction = encryptActionBody(state.regInfo.m_regSecret, settings()->m_actionIv, body);
        }
        std::unique_ptr<xmpp::Message> message = buildPushMessage(container, state);
        if (!message) {
            diag("message.get()");
            return;
        }
        // Written as text: the same bytes as the element tree would give.
        state.client->send(*message);
        sent = true;
    });
    return sent;
}

std::unique_ptr<xmpp::Message> PushActions::buildPushMessage(const QzPushActionContainer& container,
                                                             const Snapshot& state) {
    if (!state.client) {
        diag("m_xmpp");
        return nullptr;
    }
    xmpp::Jid recipient;
    recipient.setServer(settings()->m_serviceDomain);
    auto message = std::make_unique<xmpp::Message>(recipient);
    message->m_chid = settings()->m_channel;
    message->m_from = state.client->jid();
    message->m_encrypted = true;
    message->m_type = "push";
    message->m_id = state.client->getID();
    const std::string bytes = serializeStruct(container);
    const std::string key = payloadKey(state.loginInfo.m_security, message->m_id);
    std::string error;
    std::optional<std::string> text = encryptPayload(key, bytes, &error);
    if (!text) {
        diag("action not sent: " + error);
        return nullptr;
    }
    auto* extension = new xmpp::MessageS();
    extension->m_payload = std::move(*text);
    message->addExtension(extension);
    return message;
}

bool PushActions::handleMessage(xmpp::Message* message) {
    const xmpp::StanzaExtension* found = message->findExtension(xmpp::ExtMessageS);
    if (found == nullptr) {
        diag("s != NULL");
        return true;
    }
    const std::string& text = static_cast<const xmpp::MessageS*>(found)->m_payload;
    try {
        std::string bytes;
        if (message->m_encrypted) {
            const std::string security = m_session.records().loginInfo.m_security;
            std::string error;
            std::optional<std::string> opened =
                decryptPayload(payloadKey(security, message->m_id), text, &error);
            if (!opened) {
                diag(error);
                diag(kDiagFalse);
                return true;
            }
            bytes = std::move(*opened);
        } else {
            bytes = base64Decode(text);
        }
        QzPushActionContainer container;
        if (deserializeStruct(bytes, container)) {
            dispatchAction(container);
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
        return deserializeStruct(decryptActionBody(regSecret, actionIv, container.pushAction), action);
    }
    return deserializeStruct(container.pushAction, action);
}

}  // namespace

void PushActions::dispatchAction(const QzPushActionContainer& container) {
    std::string regSecret;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        regSecret = m_regInfo.m_regSecret;
    }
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
        case ActionType::SendMessage:
            run(QzPushActionSendMessage(), true,
                [&](const QzPushActionSendMessage& a) { handleSendMessage(container, a); });
            break;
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
