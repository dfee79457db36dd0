// The JSON reply of the registration service, read into a result and a login
// record.
#include "push/registration_reply.h"

#include <json/value.h>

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
    Json::Value parsed;
    if (!readJsonReply(body, parsed)) {
        diag("!\"ERROR_CHECK_BOOLEX\" \"done\"");
        return BadResponse;
    }
    if (!parsed.isObject()) {
        diag("registration reply is not an object");
        return BadResponse;
    }
    const Json::Value& root = parsed;
    const Json::Value& code = root["code"];
    if (!(code.isNull() || code.isInt())) {
        diag("registration reply has a \"code\" that is not an integer");
        return BadResponse;
    }
    const int value = code.isNull() ? 0 : code.asInt();
    if (value != 0) {
        if (root.isMember("description")) {
            const Json::Value& description = root["description"];
            if (!(description.isNull() || description.isString())) {
                diag("registration reply has a \"description\" that is not a text");
                return BadResponse;
            }
            error.m_message = description.isNull() ? std::string() : description.asString();
        }
        error.m_code = value;
        return ServerError;
    }
    const Json::Value& data = root["data"];
    if (!(data.isNull() || data.isObject())) {
        diag("registration reply has a \"data\" that is not an object");
        return BadResponse;
    }
    const char* const names[] = {"userId", "token", "ssecurity"};
    std::string* const targets[] = {&login.m_userId, &login.m_token, &login.m_security};
    for (int i = 0; i < 3; ++i) {
        const Json::Value& member = data.isObject() ? data[names[i]] : Json::Value::nullSingleton();
        if (!(member.isNull() || member.isString())) {
            diag(std::string("registration reply has a \"") + names[i] + "\" that is not a text");
            login.clear();
            return BadResponse;
        }
        *targets[i] = member.isNull() ? std::string() : member.asString();
    }
    return Success;
}

}  // namespace tarvo
