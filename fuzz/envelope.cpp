// Fuzzes the whole incoming envelope: PushImpl::handleMessage on a message
// stanza whose payload comes from the input, on a session that holds a known
// registration secret (set by a registration result delivered first, the way
// the server sets it). The session has no login: its security text is empty,
// so the stanza key is "_" + stanza id, which the harness uses to wrap input.
//
// Input: byte 0 = flags (bits 0-1 mode, bit 2 deliver twice, bit 3 an id too
// long for a key), the rest is the payload, by mode:
//   0  the text of <s>, stanza encrypted (Base64 + RC4 opened by the session)
//   1  the text of <s>, stanza not encrypted (Base64 only)
//   2  container bytes, wrapped by the harness in RC4 + Base64
//   3  container bytes whose pushAction the harness first encrypts with the
//      registration secret when encryptAction is set, then as mode 2
#include "payload/envelope.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/settings.h"
#include "fuzz_support.h"
#include "payload/push_types.h"
#include "payload/serialization.h"
#include "push/push_impl.h"
#include "xmpp/stanza.h"

namespace {

const char kStanzaId[] = "fz7";
const char kRegSecret[] = "MDEyMzQ1Njc4OWFiY2RlZg==";  // 16 bytes "0123456789abcdef"

// Takes every callback and reads what it is given, so that bad references
// show under the sanitizers.
class ReadingHandler : public tarvo::PushHandler {
public:
    void onRegisterDevice(int, const tarvo::PushError& e, const tarvo::PushLoginInfo& l) override {
        m_sum += e.m_message.size() + l.m_userId.size();
    }
    void onConnectionChanged(int, int, const tarvo::PushError& e) override { m_sum += e.m_message.size(); }
    void onRegisterApp(int, const tarvo::PushError& e, const tarvo::PushRegInfo& r) override {
        m_sum += e.m_message.size() + r.m_regId.size() + r.m_regSecret.size();
    }
    void onUnregisterApp(int, const tarvo::PushError& e) override { m_sum += e.m_message.size(); }
    void onMessage(const tarvo::TarvoMessage& m) override {
        m_sum += m.m_messageId.size() + m.m_payload.size() + m.m_alias.size() + m.m_topic.size() +
                 m.m_category.size();
    }
    void onSubscribe(int, const tarvo::PushError& e, const std::string& t) override {
        m_sum += e.m_message.size() + t.size();
    }
    void onUnsubscribe(int, const tarvo::PushError& e, const std::string& t) override {
        m_sum += e.m_message.size() + t.size();
    }
    void onSetAlias(int, const tarvo::PushError& e, const std::string& a) override {
        m_sum += e.m_message.size() + a.size();
    }
    void onUnsetAlias(int, const tarvo::PushError& e, const std::string& a) override {
        m_sum += e.m_message.size() + a.size();
    }
    std::size_t m_sum = 0;
};

std::string wrapContainer(const std::string& bytes, const std::string& id) {
    auto text = tarvo::encryptPayload(tarvo::payloadKey("", id), bytes);
    return text ? *text : std::string();
}

// The <s> text of the registration result that gives the session its secret.
const std::string& registrationText() {
    static const std::string s_text = [] {
        tarvo::QzPushActionRegistrationResult result;
        result.id = "r1";
        result.appId = "";
        result.errorCode = 0;
        result.__set_regId("fuzz-reg");
        result.__set_regSecret(kRegSecret);
        tarvo::QzPushActionContainer container;
        container.action = tarvo::ActionType::Registration;
        container.encryptAction = false;
        container.isRequest = false;
        container.pushAction = tarvo::serializeStruct(result);
        return wrapContainer(tarvo::serializeStruct(container), kStanzaId);
    }();
    return s_text;
}

void deliver(tarvo::PushImpl& session, const std::string& id, const std::string& text, bool encrypted) {
    xmpp::Message message{xmpp::Jid()};
    message.m_id = id;
    message.m_encrypted = encrypted;
    message.m_type = "push";
    auto* payload = new xmpp::MessageS();
    payload->m_payload = text;
    message.addExtension(payload);
    static_cast<xmpp::MessageHandler&>(session).handleMessage(&message);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietDiagnostics();
    registrationText();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::InputReader in(data, size);
    const std::uint8_t flags = in.byte();
    const int mode = flags & 3;
    const bool twice = (flags & 4u) != 0;
    const std::string id = (flags & 8u) != 0 ? std::string(300, 'i') : std::string(kStanzaId);
    const std::string payload(in.rest());

    std::string text;
    bool encrypted = true;
    switch (mode) {
        case 0:
            text = payload;
            break;
        case 1:
            text = payload;
            encrypted = false;
            break;
        case 2:
            text = wrapContainer(payload, id);
            break;
        default: {
            tarvo::QzPushActionContainer container;
            std::string bytes = payload;
            if (tarvo::deserializeStruct(payload, container) && container.encryptAction) {
                container.pushAction = tarvo::encryptActionBody(kRegSecret, tarvo::PushSettings().m_actionIv,
                                                                container.pushAction);
                bytes = tarvo::serializeStruct(container);
            }
            text = wrapContainer(bytes, id);
            break;
        }
    }

    ReadingHandler handler;
    auto session = std::make_unique<tarvo::PushImpl>(&tarvo::currentSettings);
    session->setHandler(&handler);
    deliver(*session, kStanzaId, registrationText(), true);
    deliver(*session, id, text, encrypted);
    if (twice) deliver(*session, id, text, encrypted);
    session->setHandler(nullptr);
    return 0;
}
