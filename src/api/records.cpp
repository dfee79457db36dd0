// The exported value records and the empty bodies of the two interfaces.
#include "tarvo/push.h"

namespace tarvo {

// Gives the value records memberwise copies, a way to wipe them and a completeness test, and gives
// the two interfaces bodies that do nothing. For the records, empty means not fully filled in: one
// missing required text is enough. Copying through an interface carries nothing over from the
// source.
PushAppInfo::PushAppInfo() = default;
PushAppInfo::PushAppInfo(const PushAppInfo&) = default;
PushAppInfo& PushAppInfo::operator=(const PushAppInfo&) = default;
PushAppInfo::~PushAppInfo() = default;

void PushAppInfo::clear() {
    m_appVersion.clear();
    m_packageName.clear();
    m_appId.clear();
    m_appToken.clear();
    m_deviceId.clear();
    m_model.clear();
}

bool PushAppInfo::empty() const {
    // True as soon as one of these five is missing: an app id without its token still counts as
    // empty. m_model is not part of the test, so it may stay blank in a complete record.
    return m_appVersion.empty() || m_packageName.empty() || m_appId.empty() || m_appToken.empty() ||
           m_deviceId.empty();
}

PushLoginInfo::PushLoginInfo() = default;
PushLoginInfo::PushLoginInfo(const PushLoginInfo&) = default;
PushLoginInfo& PushLoginInfo::operator=(const PushLoginInfo&) = default;
PushLoginInfo::~PushLoginInfo() = default;

void PushLoginInfo::clear() {
    m_userId.clear();
    m_token.clear();
    m_security.clear();
    m_resource.clear();
}

bool PushLoginInfo::empty() const {
    return m_userId.empty() || m_token.empty() || m_security.empty() || m_resource.empty();
}

PushRegInfo::PushRegInfo() = default;
PushRegInfo::PushRegInfo(const PushRegInfo&) = default;
PushRegInfo& PushRegInfo::operator=(const PushRegInfo&) = default;
PushRegInfo::~PushRegInfo() = default;

void PushRegInfo::clear() {
    m_regId.clear();
    m_regSecret.clear();
}

bool PushRegInfo::empty() const { return m_regId.empty() || m_regSecret.empty(); }

// The numbers need a defined zero here, since plain integers would otherwise start with no set
// value.
TarvoMessage::TarvoMessage() : m_messageType(0), m_notifyId(0), m_notifyType(0), m_passThrough(0) {}
TarvoMessage::TarvoMessage(const TarvoMessage&) = default;
TarvoMessage& TarvoMessage::operator=(const TarvoMessage&) = default;
TarvoMessage::~TarvoMessage() = default;

PushHandler::PushHandler() = default;
PushHandler::PushHandler(const PushHandler&) {}
PushHandler& PushHandler::operator=(const PushHandler&) { return *this; }
PushHandler::~PushHandler() = default;

PushClient::PushClient() = default;
PushClient::PushClient(const PushClient&) {}
PushClient& PushClient::operator=(const PushClient&) { return *this; }
PushClient::~PushClient() = default;

}  // namespace tarvo
