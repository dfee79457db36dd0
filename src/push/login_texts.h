// The check that every host text of a login reaches the stream byte for byte.
#ifndef TARVO_PUSH_LOGIN_TEXTS_H
#define TARVO_PUSH_LOGIN_TEXTS_H

#include "tarvo/push.h"

namespace tarvo {

// The first field of the records that the login's stream header or bind
// cannot carry as given ("PushLoginInfo::m_token"), or null when all can.
// The bind's values are signed as given, and the element tree drops a value
// that breaks its character rule: such a login could only be refused as
// badly signed. A field is unfit when it holds a byte or character XML 1.0
// cannot carry (NUL, other control bytes, invalid UTF-8), when it is an
// address part the address cannot hold (xmpp::Jid::kMaxPartLength bytes or
// more), or, for the model, which the stream header carries unescaped, when
// it holds '"', '<' or '&'. The secret only signs and is never checked.
const char* unfitLoginField(const PushAppInfo& app, const PushLoginInfo& login);

}  // namespace tarvo

#endif  // TARVO_PUSH_LOGIN_TEXTS_H
