// The JSON reply of the registration service, read into a result and a login
// record.
#include "push/registration_reply.h"

#include "http/json_reply.h"
#include "util/diag.h"

namespace tarvo {

// Reads the reply into `error` and `login` and returns the result. The
// members that are read must have the types the service writes ("code" a
// 32-bit integer; "description", "data"."userId", "token" and "ssecurity"
// texts; "data" an object); a reply of other types is a bad response rather
// than a reason to throw. Members that are not read for the
// reply's outcome are not checked.
int readRegistrationReply(const std::string& body, PushError& error, PushLoginInfo& login) {
    JsonValue parsed;
    if (!readJsonReply(body, parsed)) {
        diag("!\"ERROR_CHECK_BOOLEX\" \"done\"");
        return BadResponse;
    }
    if (!parsed.is_object()) {
        diag("registration reply is not an object");
        return BadResponse;
    }
    const JsonValue& root = parsed;
    const JsonValue& code = jsonMember(root, "code");
    if (!(code.is_null() || jsonIsInt(code))) {
        diag("registration reply has a \"code\" that is not an integer");
        return BadResponse;
    }
    const int value = code.is_null() ? 0 : jsonAsInt(code);
    if (value != 0) {
        if (root.contains("description")) {
            const JsonValue& description = jsonMember(root, "description");
            if (!(description.is_null() || description.is_string())) {
                diag("registration reply has a \"description\" that is not a text");
                return BadResponse;
            }
            error.m_message = description.is_null() ? std::string() : description.get<std::string>();
        }
        error.m_code = value;
        return ServerError;
    }
    const JsonValue& data = jsonMember(root, "data");
    if (!(data.is_null() || data.is_object())) {
        diag("registration reply has a \"data\" that is not an object");
        return BadResponse;
    }
    const char* const names[] = {"userId", "token", "ssecurity"};
    std::string* const targets[] = {&login.m_userId, &login.m_token, &login.m_security};
    for (int i = 0; i < 3; ++i) {
        const JsonValue& member = jsonMember(data, names[i]);
        if (!(member.is_null() || member.is_string())) {
            diag(std::string("registration reply has a \"") + names[i] + "\" that is not a text");
            login.clear();
            return BadResponse;
        }
        *targets[i] = member.is_null() ? std::string() : member.get<std::string>();
    }
    return Success;
}

}  // namespace tarvo
