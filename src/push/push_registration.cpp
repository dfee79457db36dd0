// Device registration: one HTTPS form post (retried on timeouts and refused
// connections) whose JSON reply becomes the host's login record.
#include <json/json.h>

#include <chrono>
#include <memory>
#include <sstream>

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

// Reads the reply into `result`, `error` and `login`. The members must have
// the types the service writes; a reply of other types is a bad response
// rather than a reason to throw on the I/O thread.
int readReply(const std::string& body, PushError& error, PushLoginInfo& login) {
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    std::istringstream in(body);
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        diag("!\"ERROR_CHECK_BOOLEX\" \"done\"");
        return BadResponse;
    }
    if (!root.isObject()) return BadResponse;
    const Json::Value& code = root["code"];
    const Json::Value& description = root["description"];
    const Json::Value& data = root["data"];
    if (!(code.isNull() || code.isInt()) || !(description.isNull() || description.isString()) ||
        !(data.isNull() || data.isObject())) {
        diag("registration reply has members of the wrong type");
        return BadResponse;
    }
    const int value = code.isNull() ? 0 : code.asInt();
    if (value != 0) {
        error.m_code = value;
        if (root.isMember("description")) error.m_message = description.asString();
        return ServerError;
    }
    const char* const names[] = {"userId", "token", "ssecurity"};
    std::string* targets[] = {&login.m_userId, &login.m_token, &login.m_security};
    for (int i = 0; i < 3; ++i) {
        const Json::Value& member = data.isObject() ? data[names[i]] : Json::Value::nullSingleton();
        if (!(member.isNull() || member.isString())) {
            diag("registration reply has members of the wrong type");
            login.clear();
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
        for (int attempts = settings->m_registrationAttempts; attempts > 0;) {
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
