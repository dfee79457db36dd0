// Device registration: one HTTPS form post (retried on timeouts and refused
// connections) whose JSON reply becomes the host's login record.
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "http/easy_curl.h"
#include "push/push_impl.h"
#include "util/diag.h"
#include "util/ids.h"
#include "util/params.h"
#include "util/settings.h"

namespace tarvo {
namespace {

const int kCurlCouldNotConnect = 7;
const int kCurlTimedOut = 28;
const int kCurlAborted = 42;

// Reads the reply into `error` and `login` and returns the result. The
// members that are read must have the types the service writes ("code" a
// 32-bit integer; "description", "data"."userId", "token" and "ssecurity"
// texts; "data" an object); a reply of other types is a bad response rather
// than a reason to throw on the I/O thread. Members that are not read for the
// reply's outcome are not checked.
int readReply(const std::string& body, PushError& error, PushLoginInfo& login) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    bool parsedOk = false;
    try {
        parsedOk = reader->parse(body.data(), body.data() + body.size(), &parsed, &errors);
    } catch (const std::exception&) {
        // The reader throws rather than fails on a reply nested deeper than
        // its stack limit; that is a reply it cannot parse like any other.
        parsedOk = false;
    }
    if (!parsedOk) {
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
            return BadResponse;
        }
        *targets[i] = member.isNull() ? std::string() : member.asString();
    }
    return Success;
}

}  // namespace

std::string PushImpl::makeResource(const PushAppInfo& app) const { return app.m_model + randomString(5); }

void PushImpl::registerDeviceTask() {
    PushLoginInfo login;
    PushError error;
    int result = Success;

    PushAppInfo app;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        app = m_appInfo;
    }
    const auto settings = currentSettings();
    const std::string url = "https://" + settings->m_registrationHost + "/pass/register";
    ParamList form;
    form.add("devid", app.m_deviceId, true);
    form.add("appid", app.m_appId, true);
    form.add("apptoken", app.m_appToken, true);
    form.add("appversion", app.m_appVersion, true);
    form.add("sdkversion", settings->m_sdkVersion, true);
    form.add("packagename", app.m_packageName, true);
    form.add("model", app.m_model, true);
    form.add("os", settings->m_osName, true);
    const std::string body = form.join();
    const auto timeout = std::chrono::milliseconds(settings->m_httpTimeoutMs);

    std::string response;
    int code = 0;
    long status = 0;
    bool cancelled = false;
    {
        auto curl = std::make_unique<EasyCurl>();
        // At least one post, whatever the setting says.
        for (int attempts = std::max(1, settings->m_registrationAttempts); attempts > 0;) {
            response.clear();
            curl->setAbortFunction([this] { return isStopped(); });
            curl->setWriteFunction(CurlStringWriter(&response));
            code = curl->post(url, body, timeout);
            if (m_stopped) {
                cancelled = true;
                break;
            }
            if (code != kCurlTimedOut && code != kCurlCouldNotConnect) break;
            if (--attempts == 0) break;
        }
        status = curl->responseCode();
    }
    if (cancelled || m_stopped) {
        result = Cancelled;
    } else if (code != 0) {
        result = code == kCurlTimedOut ? Timeout : code == kCurlAborted ? Cancelled : NetworkError;
        error.m_code = code;
        error.m_message = EasyCurl::errorString(code);
    } else if (status != 200) {
        result = HttpError;
        error.m_code = static_cast<int>(status);
    } else {
        result = readReply(response, error, login);
        if (result == Success) login.m_resource = makeResource(app);
    }
    if (result != Success) login.clear();
    notify([&](PushHandler* handler) { handler->onRegisterDevice(result, error, login); });
}

}  // namespace tarvo
