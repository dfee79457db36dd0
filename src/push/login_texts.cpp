// Which login texts the stream can carry: the element tree's character rule,
// well-formed UTF-8, the address's part length and the raw stream header.
#include "push/login_texts.h"

#include <string>

#include "xml/tag_text.h"
#include "xmpp/jid.h"

namespace tarvo {

namespace {

bool fitsAddress(const std::string& part) {
    return part.size() < xmpp::Jid::kMaxPartLength && xmpp::isXmlCharText(part);
}

bool fitsRawAttribute(const std::string& text) {
    return xmpp::isXmlCharText(text) && text.find_first_of("\"<&") == std::string::npos;
}

}  // namespace

const char* unfitLoginField(const PushAppInfo& app, const PushLoginInfo& login) {
    if (!fitsAddress(login.m_userId)) return "PushLoginInfo::m_userId";
    if (!fitsAddress(login.m_resource)) return "PushLoginInfo::m_resource";
    if (!xmpp::isXmlCharText(login.m_token)) return "PushLoginInfo::m_token";
    // cloud_attrs of the bind.
    if (!xmpp::isXmlCharText(app.m_deviceId)) return "PushAppInfo::m_deviceId";
    if (!xmpp::isXmlCharText(app.m_appId)) return "PushAppInfo::m_appId";
    if (!fitsRawAttribute(app.m_model)) return "PushAppInfo::m_model";
    return nullptr;
}

}  // namespace tarvo
