// The push actions: what each sending operation puts on the wire, and what
// the session does with every result, message and notification it receives.
#include "push/push_actions.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include "payload/push_types.h"
#include "payload/serialization.h"
#include "util/diag.h"

namespace tarvo {
namespace {

// result value and detail of a result action.
template <class Result>
void describe(const Result& r, int& value, PushError& error) {
    // Any nonzero service code becomes the single value ServerError, while the code itself stays
    // readable in m_code: errorCode 7 gives value ServerError with m_code 7, and errorCode 0 gives
    // Success with m_code 0. The reason text is copied in both cases.
    value = r.errorCode != 0 ? ServerError : Success;
    error.m_code = static_cast<std::int32_t>(r.errorCode);
    error.m_message = r.reason;
}

// Pieces of a comma-separated text, read like a line reader with ',' as the
// delimiter: "a,,b" -> a, "", b; "a," -> a; "" -> nothing.
std::vector<std::string> splitTopics(const std::string& text) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    // Pieces are taken as they stand, without trimming, so "a, b" yields "a" and " b" with its
    // leading space.
    std::string piece;
    while (std::getline(in, piece, ',')) pieces.push_back(piece);
    return pieces;
}

// Lower case of ASCII letters only, whatever locale the host has set.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string PushActions::nextActionId() { return m_idGenerator.next(); }

PushActions::Snapshot PushActions::snapshot() const {
    // A fresh snapshot's stamps match no records, so every text is copied.
    Snapshot s;
    readSnapshot(s);
    return s;
}

void PushActions::registerApp() {
    guarded("registerApp", [this] {
        const Snapshot state = snapshot();
        // The check only reports: with an empty login record the action is still built and passed
        // on, and holdAction decides whether it waits for a stream.
        softAssert(!state.loginInfo.empty(), "!m_loginInfo.empty()");
        if (state.appRegistered) {
            // Answered at once on the caller's thread, without the handler
            // mutex: the caller may itself be inside a callback holding it.
            if (PushHandler* handler = m_context.handler())
                handler->onRegisterApp(Success, PushError(), state.regInfo);
            return;
        }
        QzPushActionRegistration action;
        action.id = nextActionId();
        action.appId = state.appInfo.m_appId;
        action.token = state.appInfo.m_appToken;
        // The __set_ calls also raise the field's presence flag. A plain assignment to an optional
        // field would leave the flag down, and the serializer would omit the value.
        action.__set_appVersion(state.appInfo.m_appVersion);
        action.__set_packageName(state.appInfo.m_packageName);
        action.__set_deviceId(state.appInfo.m_deviceId);
        action.__set_sdkVersion(settings()->m_sdkVersion);
        sendAction(ActionType::Registration, serializeStruct(action), state);
    });
}

void PushActions::unregisterApp() {
    guarded("unregisterApp", [this] {
        const Snapshot state = snapshot();
        softAssert(!state.loginInfo.empty(), "!m_loginInfo.empty()");
        softAssert(!state.regInfo.empty(), "!m_regInfo.empty()");
        QzPushActionUnRegistration action;
        action.id = nextActionId();
        action.appId = state.appInfo.m_appId;
        action.__set_regId(state.regInfo.m_regId);
        action.__set_appVersion(state.appInfo.m_appVersion);
        action.__set_packageName(state.appInfo.m_packageName);
        action.__set_token(state.appInfo.m_appToken);
        action.__set_deviceId(state.appInfo.m_deviceId);
        // The registration record is left alone here and cleared only when a successful result
        // arrives. The body is encrypted with the secret from this same snapshot, so the regId
        // inside it and the key around it belong to one registration, even if the action is held
        // first.
        sendAction(ActionType::UnRegistration, serializeStruct(action), state);
    });
}

namespace {

// Subscription and unsubscription carry the same fields.
template <class Action>
Action topicAction(const std::string& id, const PushAppInfo& app, const std::string& topic,
                   const std::string& category) {
    // The topic text goes out whole, commas included; splitting happens only when a result is
    // applied to the local list. The category's presence flag is raised even for an empty
    // category, so the field is still written.
    Action action;
    action.id = id;
    action.appId = app.m_appId;
    action.topic = topic;
    action.__set_packageName(app.m_packageName);
    action.__set_category(category);
    return action;
}

}  // namespace

void PushActions::subscribe(const std::string& topic, const std::string& category) {
    // Capturing the arguments by reference is sound because guarded runs the function before it
    // returns.
    guarded("subscribe", [&] { sendTopicAction(true, topic, category); });
}

void PushActions::unsubscribe(const std::string& topic, const std::string& category) {
    guarded("unsubscribe", [&] { sendTopicAction(false, topic, category); });
}

void PushActions::sendTopicAction(bool subscribe, const std::string& topic, const std::string& category) {
    const Snapshot state = snapshot();
    softAssert(!state.regInfo.empty(), "!m_regInfo.empty()");
    softAssert(!state.loginInfo.empty(), "!m_loginInfo.empty()");
    const std::string id = nextActionId();
    const std::string body =
        subscribe
            ? serializeStruct(topicAction<QzPushActionSubscription>(id, state.appInfo, topic, category))
            : serializeStruct(topicAction<QzPushActionUnSubscription>(id, state.appInfo, topic, category));
    // The type number is what tells the receiver which structure the body holds, so it has to
    // follow the same flag that chose the structure above.
    sendAction(subscribe ? ActionType::Subscription : ActionType::UnSubscription, body, state);
}

void PushActions::setAlias(const std::string& alias, const std::string& category) {
    // The alias travels as the one command argument. handleCommandResult takes it back from the
    // first argument of the result and matches this same command name, so the two places must
    // change together.
    guarded("setAlias", [&] { sendCommand("set-alias", {alias}, category); });
}

void PushActions::unsetAlias(const std::string& alias, const std::string& category) {
    guarded("unsetAlias", [&] { sendCommand("unset-alias", {alias}, category); });
}

// Nothing is recorded locally when a command is sent: the alias list changes only once the service
// reports success.
void PushActions::sendCommand(const std::string& cmdName, const std::vector<std::string>& args,
                              const std::string& category) {
    const Snapshot state = snapshot();
    QzPushActionCommand action;
    action.id = nextActionId();
    action.appId = state.appInfo.m_appId;
    action.cmdName = cmdName;
    action.__set_cmdArgs(args);
    action.__set_packageName(state.appInfo.m_packageName);
    action.__set_category(category);
    sendAction(ActionType::Command, serializeStruct(action), state);
}

void PushActions::handleRegistrationResult(const QzPushActionRegistrationResult& result) {
    int value;
    PushError error;
    describe(result, value, error);
    PushRegInfo reg;
    const std::string appId = m_session.records().appInfo.m_appId;
    {
        MutexLock lock(m_mutex);
        if (result.errorCode == 0) {
            m_appRegistered = true;
            m_regInfo.m_regId = result.regId;
            m_regInfo.m_regSecret = result.regSecret;
            m_regStamp = newRecordsStamp();
        }
        reg = m_regInfo;
    }
    // Reported, not rejected; outside the lock, since the diagnostics sink is
    // the host's code.
    if (result.errorCode == 0) softAssert(result.appId == appId, "result.appId == m_appInfo.m_appId");
    m_context.notify([&](PushHandler* handler) { handler->onRegisterApp(value, error, reg); });
}

void PushActions::handleUnRegistrationResult(const QzPushActionUnRegistrationResult& result) {
    int value;
    PushError error;
    describe(result, value, error);
    if (result.errorCode == 0) {
        MutexLock lock(m_mutex);
        m_regInfo.clear();
        m_regStamp = newRecordsStamp();
    }
    m_context.notify([&](PushHandler* handler) { handler->onUnregisterApp(value, error); });
}

void PushActions::handleSubscriptionResult(const QzPushActionSubscriptionResult& result) {
    int value;
    PushError error;
    describe(result, value, error);
    // The list is updated before the callback, so a handler that reads topics() already sees the
    // new entries. The handler itself gets the topic text unsplit.
    if (result.errorCode == 0) addTopics(result.topic);
    m_context.notify([&](PushHandler* handler) { handler->onSubscribe(value, error, result.topic); });
}

void PushActions::handleUnSubscriptionResult(const QzPushActionUnSubscriptionResult& result) {
    int value;
    PushError error;
    describe(result, value, error);
    if (result.errorCode == 0) removeTopics(result.topic);
    m_context.notify([&](PushHandler* handler) { handler->onUnsubscribe(value, error, result.topic); });
}

void PushActions::addTopics(const std::string& text) {
    // No check for duplicates is made: a topic confirmed twice is listed twice. "news,sport" adds
    // two entries.
    for (std::string& piece : splitTopics(text)) m_topics.push_back(std::move(piece));
}

void PushActions::removeTopics(const std::string& text) {
    if (m_topics.empty()) return;
    const std::vector<std::string> pieces = splitTopics(text);
    // Drops every copy of each named topic, so repeated entries go together: from {a, b, a, c} the
    // text "a,c" leaves {b}.
    m_topics.erase(std::remove_if(m_topics.begin(), m_topics.end(),
                                  [&](const std::string& topic) {
                                      return std::find(pieces.begin(), pieces.end(), topic) != pieces.end();
                                  }),
                   m_topics.end());
}

void PushActions::handleCommandResult(const QzPushActionCommandResult& result) {
    int value;
    PushError error;
    describe(result, value, error);
    // A result without arguments still reaches the handler, with an empty alias, but the guards
    // below keep it from touching the list.
    const std::string alias = result.cmdArgs.empty() ? std::string() : result.cmdArgs.front();
    // Results naming any other command end here without a callback. SetConfig results are
    // dispatched to this method too and pass the same test.
    if (result.cmdName == "set-alias") {
        if (result.errorCode == 0 && !result.cmdArgs.empty()) m_aliases.push_back(alias);
        m_context.notify([&](PushHandler* handler) { handler->onSetAlias(value, error, alias); });
    } else if (result.cmdName == "unset-alias") {
        if (result.errorCode == 0 && !result.cmdArgs.empty()) {
            // Unlike topics, only the first match is erased: with {x, y, x}, unsetting x leaves
            // {y, x}.
            auto it = std::find(m_aliases.begin(), m_aliases.end(), alias);
            if (it != m_aliases.end()) m_aliases.erase(it);
        }
        m_context.notify([&](PushHandler* handler) { handler->onUnsetAlias(value, error, alias); });
    }
}

void PushActions::handleNotification(const QzPushActionNotification& notification) {
    // The match ignores ASCII case but is otherwise exact; any other notification type is dropped
    // silently. An expiry reaches the host through the unregistration callback, told apart by its
    // result value.
    if (asciiLower(notification.notificationType) != "registration id expired") return;
    m_context.notify(
        [](PushHandler* handler) { handler->onUnregisterApp(RegistrationExpired, PushError()); });
}

void PushActions::handleSendMessage(const QzPushActionContainer& container, QzPushActionSendMessage& message,
                                    Snapshot& state) {
    if (m_store) {
        handleStoredMessage(container, message, state);
        return;
    }
    const std::string& appId = state.appInfo.m_appId;
    bool repeat;
    bool routed = false;
    {
        // The duplicate filter and the acknowledgement's stream under one
        // hold of the lock.
        MutexLock lock(m_mutex);
        repeat = message.id == m_lastMessageId;
        if (!repeat) m_lastMessageId = message.id;
        if (!repeat && message.needAck) routed = routeAck(state);
    }
    softAssert(container.appid == appId, "container.appid == m_appInfo.m_appId");
    if (repeat) {  // the same message again: no ack, no callback
        SessionCounters::bump(m_context.counters().duplicatesDropped);
        return;
    }
    // The decoded action is not read again: its texts move into the message.
    TarvoMessage delivered;
    fillDelivered(container, message, delivered);
    if (message.needAck) sendAck(container, state, routed);
    m_context.notify([&](PushHandler* handler) { handler->onMessage(delivered); });
}

void PushActions::fillDelivered(const QzPushActionContainer& container, QzPushActionSendMessage& message,
                                TarvoMessage& delivered) {
    delivered.m_messageId = std::move(message.id);
    delivered.m_payload = std::move(message.message.payload);
    delivered.m_category = std::move(message.category);
    delivered.m_alias = std::move(message.aliasName);
    delivered.m_topic = std::move(message.topic);
    delivered.m_messageType = !delivered.m_alias.empty() ? 1 : !delivered.m_topic.empty() ? 2 : 0;
    delivered.m_notifyId = container.metaInfo.notifyId;
    delivered.m_notifyType = container.metaInfo.notifyType;
    delivered.m_passThrough = container.metaInfo.passThrough;
}

PushActions::~PushActions() {
    // The store commits what the batch remembered; acknowledgements still
    // waiting are not sent (the client is going), so the server sends those
    // messages again and the store answers them.
    m_store.reset();
}

void PushActions::openStore(const std::string& appId) {
    const std::shared_ptr<const PushSettings> current = settings();
    if (current->m_deliveryStore.empty()) return;
    if (m_store && m_storeAppId == appId) return;
    // Another application's store: the batch of the old one ends first.
    finishBatch();
    m_store.reset();
    DeliveryStore::Options options;
    options.path = current->m_deliveryStore;
    options.appId = appId;
    options.maxIds = current->m_deliveryStoreMaxIds;
    options.maxAgeS = current->m_deliveryStoreMaxAgeS;
    std::string error;
    m_store = DeliveryStore::open(options, error);
    if (!m_store) {
        diag(error + "; messages are delivered without it");
        return;
    }
    m_storeAppId = appId;
}

void PushActions::handleStoredMessage(const QzPushActionContainer& container,
                                      QzPushActionSendMessage& message, Snapshot& state) {
    softAssert(container.appid == state.appInfo.m_appId, "container.appid == m_appInfo.m_appId");
    ++m_batchSize;
    if (!m_store->claim(message.id)) {
        // The server resends what it holds unacknowledged: this ack stops it.
        ++m_duplicatesDropped;
        if (message.needAck) queueAck(container, state);
        return;
    }
    TarvoMessage delivered;
    fillDelivered(container, message, delivered);
    // Handled only once the host's callback has returned normally; a
    // callback that throws leaves the message unacknowledged, so that the
    // server delivers it again.
    if (!m_context.notify([&](PushHandler* handler) { handler->onMessage(delivered); })) {
        m_store->release(delivered.m_messageId);
        return;
    }
    // Handled: a host killed from here on never gets it again.
    m_store->confirm(delivered.m_messageId);
    if (message.needAck) {
        queueAck(container, state);
    } else if (!m_commitPosted) {
        m_commitPosted = true;
        m_context.post([this] { commitBatch(); });
    }
}

void PushActions::queueAck(const QzPushActionContainer& container, const Snapshot& state) {
    guarded(kDiagActionNotSent, [&] {
        QzPushActionAckMessage ack;
        ack.id = container.metaInfo.id;
        ack.appId = container.appid;
        ack.messageTs = container.metaInfo.messageTs;
        ack.__set_topic(container.metaInfo.topic);
        ack.__set_packageName(container.packageName);
        m_batchAcks.push_back(serializeStruct(ack));
        // The stream and key material of the newest message; copied only
        // when they change (a copy of the records per message costs).
        if (m_batchState.client != state.client ||
            m_batchState.regInfo.m_regSecret != state.regInfo.m_regSecret)
            m_batchState = state;
    });
    // Behind every message of the read that is being handled: one commit and
    // one write for all of them.
    if (!m_commitPosted) {
        m_commitPosted = true;
        m_context.post([this] { commitBatch(); });
    }
}

void PushActions::commitBatch() {
    // Posted again behind the reads that are ready by now, as long as they
    // bring messages: a burst shares one commit (a commit writes whole
    // pages, whether for one id or for many). Bounded, so that
    // acknowledgements never wait long behind a steady stream.
    constexpr std::size_t kBatchMost = 256;
    if (m_store && m_batchSize > m_batchLooked && m_batchSize < kBatchMost) {
        m_batchLooked = m_batchSize;
        m_context.post([this] { commitBatch(); });
        return;
    }
    finishBatch();
}

void PushActions::finishBatch() {
    m_batchSize = 0;
    m_batchLooked = 0;
    m_commitPosted = false;
    std::vector<std::string> acks;
    acks.swap(m_batchAcks);
    Snapshot state = std::move(m_batchState);
    m_batchState = Snapshot();
    // An id the store could not keep is not acknowledged: the server sends
    // the message again rather than lose it.
    if (m_store && !m_store->commit()) return;
    // After a logout the stream is sealed and would refuse each one with a
    // line: the server resends those messages at the next login, and the
    // store answers them.
    if (!acks.empty() && !m_session.records().loginRequested) return;
    for (const std::string& body : acks) {
        guarded(kDiagActionNotSent, [&] {
            if (!holdAction(ActionType::AckMessage, body, state))
                deliverAction(ActionType::AckMessage, body, state);
        });
    }
}

void PushActions::sendAck(const QzPushActionContainer& container, Snapshot& state, bool routed) {
    guarded(kDiagActionNotSent, [&] {
        // The acknowledgement and its bytes are built in storage of the
        // thread, refilled per message (every field it writes is set here).
        thread_local QzPushActionAckMessage t_ack;
        thread_local std::string t_body;
        QzPushActionAckMessage& ack = t_ack;
        ack.id = container.metaInfo.id;
        ack.appId = container.appid;
        ack.messageTs = container.metaInfo.messageTs;
        ack.__set_topic(container.metaInfo.topic);
        ack.__set_packageName(container.packageName);
        std::string& body = t_body;
        serializeStructInto(ack, body);
        // The message's own copy of the records is used up here.
        if (routed || !holdAction(ActionType::AckMessage, body, state))
            deliverAction(ActionType::AckMessage, body, state);
    });
}

}  // namespace tarvo
