// Device registration: one HTTPS form post (retried on timeouts and refused
// connections) whose JSON reply becomes the host's login record.
#include "push/device_registration.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "http/easy_curl.h"
#include "push/registration_reply.h"
#include "push/transfer_options.h"
#include "util/diag.h"
#include "util/ids.h"
#include "util/params.h"

namespace tarvo {

namespace {

// What one exchange with the registration service ended with.
struct RegistrationOutcome {
    int result = Success;
    PushError error;
    PushLoginInfo login;  // without the resource
};

// The form post with its retries and the reading of the reply. Runs on the
// transfer pool; `stopped` is the abort check.
RegistrationOutcome exchangeRegistration(const PushAppInfo& app, const PushSettings& current,
                                         const std::function<bool()>& stopped) {
    RegistrationOutcome outcome;
    PushLoginInfo& login = outcome.login;
    PushError& error = outcome.error;
    int& result = outcome.result;
    const std::string url = "https://" + current.m_registrationHost + "/pass/register";
    ParamList form;
    form.add("devid", app.m_deviceId, true);
    form.add("appid", app.m_appId, true);
    form.add("apptoken", app.m_appToken, true);
    form.add("appversion", app.m_appVersion, true);
    form.add("sdkversion", current.m_sdkVersion, true);
    form.add("packagename", app.m_packageName, true);
    form.add("model", app.m_model, true);
    form.add("os", current.m_osName, true);
    const std::string body = form.join();
    const auto timeout = std::chrono::milliseconds(current.m_httpTimeoutMs);

    std::string response;
    int code = 0;
    long status = 0;
    bool cancelled = false;
    bool tooLong = false;
    {
        auto curl = std::make_unique<EasyCurl>(httpOptions(current));
        // At least one post, whatever the setting says.
        for (int attempts = std::max(1, current.m_registrationAttempts); attempts > 0;) {
            response.clear();
            curl->setAbortFunction(stopped);
            curl->setWriteFunction(CurlStringWriter(&response));
            code = curl->post(url, body, timeout);
            if (stopped()) {
                cancelled = true;
                break;
            }
            // Only a transfer that never reached the service is tried again.
            const EasyCurl::Outcome outcome = EasyCurl::outcome(code);
            if (outcome != EasyCurl::TimedOut && outcome != EasyCurl::CouldNotConnect) break;
            if (--attempts == 0) break;
        }
        status = curl->responseCode();
        tooLong = curl->bodyLimitPassed();
        if (tooLong) diag("registration reply longer than " + std::to_string(curl->bodyLimit()) + " bytes");
    }
    if (cancelled || stopped()) {
        result = Cancelled;
    } else if (tooLong) {
        result = BadResponse;  // the transfer was cut off at the body bound
    } else if (code != 0) {
        const EasyCurl::Outcome outcome = EasyCurl::outcome(code);
        result = outcome == EasyCurl::TimedOut  ? Timeout
                 : outcome == EasyCurl::Aborted ? Cancelled
                                                : NetworkError;
        error.m_code = code;
        error.m_message = EasyCurl::errorString(code);
    } else if (status != 200) {
        result = HttpError;
        error.m_code = static_cast<int>(status);
    } else {
        result = readRegistrationReply(response, error, login);
    }
    return outcome;
}

}  // namespace

std::string DeviceRegistration::makeResource(const PushAppInfo& app) const {
    return app.m_model + randomString(5);
}

void DeviceRegistration::registerDevice(const PushAppInfo& app) {
    softAssert(!app.empty(), "!app.empty()");
    m_session.rememberApp(app);
    CancelToken token;
    {
        MutexLock lock(m_tokenMutex);
        token = m_token;
    }
    m_context.post([this, token] { registerDeviceTask(token); });
}

void DeviceRegistration::cancel() {
    {
        MutexLock lock(m_tokenMutex);
        *m_token = true;
        m_token = std::make_shared<std::atomic<bool>>(false);
    }
    // A registration queued in the pool is answered now, not at its turn.
    TransferPool::instance().sweep();
}

void DeviceRegistration::registerDeviceTask(CancelToken token) {
    m_waiting.push_back(std::move(token));
    startNext();
}

void DeviceRegistration::startNext() {
    while (!m_registering && !m_waiting.empty()) {
        const CancelToken token = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (*token) {
            PushLoginInfo none;
            m_context.notify(
                [&](PushHandler* handler) { handler->onRegisterDevice(Cancelled, PushError(), none); });
            continue;
        }
        m_registering = true;
        const PushAppInfo app = m_session.records().appInfo;
        const std::shared_ptr<const PushSettings> current = m_context.settings();
        // A silent registration service holds this session only; a logout,
        // the session's end or the end of the process ends the transfer.
        auto stopped = [gate = m_context.sharedGate(), token] { return *token || gate->stopping(); };
        RegistrationOutcome cancelled;
        cancelled.result = Cancelled;
        m_context.offload(
            TransferPool::RegistrationLane, stopped,
            [app, current, stopped] { return exchangeRegistration(app, *current, stopped); },
            [this, app](RegistrationOutcome outcome) {
                finishRegistration(outcome.result, outcome.error, std::move(outcome.login), app);
            },
            cancelled);
    }
}

void DeviceRegistration::finishRegistration(int result, const PushError& error, PushLoginInfo login,
                                            const PushAppInfo& app) {
    if (result == Success) login.m_resource = makeResource(app);
    if (result != Success) login.clear();
    m_context.notify([&](PushHandler* handler) { handler->onRegisterDevice(result, error, login); });
    m_registering = false;
    startNext();
}

}  // namespace tarvo
