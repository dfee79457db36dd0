// What the push server sends of its own accord: delivered messages and
// notifications, plus the containers its answers travel in.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>

#include "emulator/push_envelope.h"
#include "emulator/push_server.h"
#include "emulator/push_server_io.h"
#include "emulator/push_session.h"

namespace emulator {
namespace {

// Builds the pushes that the server starts itself and queues them on a device's connection. Both
// paths copy what they need of a device under m_mutex, release it, and fetch the device's security
// text from m_registry. They then encode a Thrift action, seal it if the device has a registration
// secret, and wrap it in a container and a stanza. writeTo hands the finished text to the I/O
// context, where the session is looked up. A step that yields nothing skips one device in
// sendMessage and makes notify return false.
const int kSendMessage = 5;
const int kNotification = 9;

// Reads the topic and alias lists, which addressOf leaves out, so it has to be given the stored
// device and not such a copy.
bool targets(const DeviceState& device, const DeliveryTarget& target) {
    switch (target.kind) {
        case DeliveryTarget::User:
            return device.userId == target.value;
        case DeliveryTarget::RegId:
            // A device without a registration has an empty regId; without the first test an empty
            // target value would match it.
            return !device.regId.empty() && device.regId == target.value;
        case DeliveryTarget::Topic:
            return std::find(device.topics.begin(), device.topics.end(), target.value) != device.topics.end();
        case DeliveryTarget::Alias:
            return std::find(device.aliases.begin(), device.aliases.end(), target.value) !=
                   device.aliases.end();
    }
    return false;
}

// What a delivery needs of a device, without its histories: those grow with
// every message, and copying them made each send cost more than the last.
DeviceState addressOf(const DeviceState& d) {
    DeviceState a;
    a.userId = d.userId;
    a.connected = d.connected;
    a.connectionId = d.connectionId;
    a.resource = d.resource;
    a.registered = d.registered;
    a.appId = d.appId;
    a.packageName = d.packageName;
    a.regId = d.regId;
    a.regSecret = d.regSecret;
    return a;
}

// Wall-clock milliseconds since the epoch, since the value goes out to the device as the message's
// timestamp.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The body has to be in its final form already: `encrypted` just tells the receiver how to read
// it. The container starts out as an answer, and sendMessage turns isRequest on afterwards.
tarvo::QzPushActionContainer PushServer::replyContainer(const DeviceState& device, int action, bool encrypted,
                                                        const std::string& body) const {
    tarvo::QzPushActionContainer container;
    container.action = action;
    container.encryptAction = encrypted;
    container.isRequest = false;
    container.pushAction = body;
    // The __set_ calls also raise the field's isset flag; Thrift leaves an optional field out of
    // the encoding when that flag is down.
    container.__set_appid(device.appId);
    container.__set_packageName(device.packageName);
    container.target.userId = device.userId;
    container.target.__set_server(m_options.domain);
    container.target.__set_resource(device.resource);
    return container;
}

// Takes the connection's id and not its session, because the session may be gone by the time the
// posted work runs. The stanza is then dropped without notice, as it is for a session that is not
// logged in.
void PushServer::writeTo(int connectionId, const std::string& stanza) {
    boost::asio::post(m_io->context, [this, connectionId, stanza] {
        auto it = m_io->sessions.find(connectionId);
        if (it != m_io->sessions.end() && it->second->loggedIn()) it->second->write(stanza);
    });
}

// Keeps one error per user and action: a second call for the same pair replaces the first, and
// code 0 removes it.
void PushServer::setActionError(const std::string& userId, int action, std::int64_t errorCode,
                                const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (errorCode == 0)
        m_actionErrors.erase({userId, action});
    else
        m_actionErrors[{userId, action}] = {errorCode, reason};
}

SendReport PushServer::sendMessage(const DeliveryTarget& target, const std::string& payload,
                                   const std::string& category, int notifyType, int passThrough, bool needAck,
                                   const std::string& messageId) {
    SendReport report;
    std::vector<DeviceState> chosen;
    std::int32_t notifyId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        notifyId = static_cast<std::int32_t>(++m_messageCounter);
        report.messageId = messageId.empty() ? "msg" + std::to_string(m_messageCounter) : messageId;
        for (const auto& entry : m_devices) {
            const DeviceState& d = entry.second;
            if (d.connected && d.registered && !d.regSecret.empty() && targets(d, target))
                chosen.push_back(addressOf(d));
        }
    }
    for (const DeviceState& device : chosen) {
        HeldMessage held;
        held.id = report.messageId;
        held.payload = payload;
        held.category = category;
        held.target = target;
        held.notifyType = notifyType;
        held.passThrough = passThrough;
        held.notifyId = notifyId;
        held.messageTs = nowMs();
        held.writes = 1;
        const auto stanza = messageStanza(device, held, needAck);
        if (!stanza) continue;
        // Recorded before it is written, so that its acknowledgement can
        // never come first.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            DeviceState& state = m_devices[device.userId];
            state.addDelivered(report.messageId);
            std::deque<HeldMessage>& kept = m_unacked[device.userId];
            // A message sent again under its id is the one already held.
            auto again = messageId.empty()
                             ? kept.end()
                             : std::find_if(kept.begin(), kept.end(),
                                            [&](const HeldMessage& h) { return h.id == messageId; });
            if (again != kept.end()) {
                if (++again->writes == 2) ++state.redeliveredCount;
            } else if (needAck && m_redeliver) {
                if (kept.size() >= m_options.keptUnacknowledged) kept.pop_front();
                kept.push_back(std::move(held));
            }
        }
        JsonValue fields = JsonValue::object();
        fields["userId"] = device.userId;
        fields["messageId"] = report.messageId;
        emit("message.delivered", fields);
        writeTo(device.connectionId, *stanza);
        report.userIds.push_back(device.userId);
    }
    notifyChange();
    return report;
}

std::optional<std::string> PushServer::messageStanza(const DeviceState& device, const HeldMessage& held,
                                                     bool needAck) {
    const auto record = m_registry.find(device.userId);
    if (!record) return std::nullopt;
    tarvo::PushMessage message;
    message.id = held.id;
    message.appId = device.appId;
    message.payload = held.payload;
    message.__set_packageName(device.packageName);

    tarvo::QzPushActionSendMessage action;
    action.id = held.id;
    action.appId = device.appId;
    action.__set_packageName(device.packageName);
    if (held.target.kind == DeliveryTarget::Topic) action.__set_topic(held.target.value);
    if (held.target.kind == DeliveryTarget::Alias) action.__set_aliasName(held.target.value);
    action.__set_message(message);
    action.needAck = needAck;
    action.__isset.needAck = !needAck;
    if (!held.category.empty()) action.__set_category(held.category);

    const auto sealed = sealAction(device.regSecret, m_options.actionIv, encodeStruct(action));
    if (!sealed) return std::nullopt;
    tarvo::QzPushActionContainer container = replyContainer(device, kSendMessage, true, *sealed);
    container.isRequest = true;
    tarvo::PushMetaInfo meta;
    meta.id = held.id;
    meta.messageTs = held.messageTs;
    if (held.target.kind == DeliveryTarget::Topic) meta.__set_topic(held.target.value);
    meta.__set_notifyType(held.notifyType);
    meta.__set_passThrough(held.passThrough);
    meta.__set_notifyId(held.notifyId);
    container.__set_metaInfo(meta);

    const std::string to = device.userId + "@" + m_options.domain + "/" + device.resource;
    return containerStanza(container, record->security, nextStanzaId(), to, m_options.domain);
}

void PushServer::redeliver(int connectionId, const std::string& userId) {
    DeviceState device;
    std::vector<HeldMessage> again;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto kept = m_unacked.find(userId);
        auto it = m_devices.find(userId);
        if (kept == m_unacked.end() || kept->second.empty() || it == m_devices.end()) return;
        if (!it->second.registered || it->second.regSecret.empty()) return;
        device = addressOf(it->second);
        device.connectionId = connectionId;
        for (HeldMessage& held : kept->second) {
            if (++held.writes == 2) ++it->second.redeliveredCount;
            it->second.addDelivered(held.id);
            again.push_back(held);
        }
    }
    for (const HeldMessage& held : again) {
        const auto stanza = messageStanza(device, held, true);
        if (!stanza) continue;
        JsonValue fields = JsonValue::object();
        fields["userId"] = userId;
        fields["messageId"] = held.id;
        fields["redelivered"] = true;
        emit("message.delivered", fields);
        writeTo(connectionId, *stanza);
    }
    notifyChange();
}

// True means that the stanza was queued, not that it was written: writeTo may still find the
// session gone. No registration is required, just a connected device with a registry entry.
bool PushServer::notify(const std::string& userId, const std::string& notificationType) {
    DeviceState device;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(userId);
        if (it == m_devices.end() || !it->second.connected) return false;
        device = addressOf(it->second);
    }
    const auto record = m_registry.find(userId);
    if (!record) return false;
    tarvo::QzPushActionNotification notification;
    notification.id = nextStanzaId();
    notification.__set_appId(device.appId);
    notification.__set_notificationType(notificationType);
    notification.spareFlag6 = true;
    std::string body = encodeStruct(notification);
    // Without a registration secret there is no key for the inner layer, so the notification goes
    // out as plain Thrift bytes and the container's flag says so. The outer RC4 layer applies
    // either way.
    const bool encrypted = !device.regSecret.empty();
    if (encrypted) {
        const auto sealed = sealAction(device.regSecret, m_options.actionIv, body);
        if (!sealed) return false;
        body = *sealed;
    }
    const std::string to = device.userId + "@" + m_options.domain + "/" + device.resource;
    const auto stanza = containerStanza(replyContainer(device, kNotification, encrypted, body),
                                        record->security, nextStanzaId(), to, m_options.domain);
    if (!stanza) return false;
    writeTo(device.connectionId, *stanza);
    return true;
}

}  // namespace emulator
