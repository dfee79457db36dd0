// The smallest host: create a client, install a handler, register the device
// with the registration host given on the command line (default: the built-in
// one), print the result and destroy the client. Exits 0 only when the
// registration succeeded.
//
//   basic_host [registration-host [ca-bundle]]
#include <tarvo/push.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "handler_base.h"

namespace {

class RegistrationHandler : public examples::HandlerBase {
public:
    void onRegisterDevice(int result, const tarvo::PushError& error,
                          const tarvo::PushLoginInfo& info) override {
        std::printf("onRegisterDevice %s (%d) code=%d message='%s' userId='%s'\n", tarvo_result_name(result),
                    result, error.m_code, error.m_message.c_str(), info.m_userId.c_str());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_done = true;
        m_cv.notify_all();
    }

    // The result, or -1 when none came within `limit`.
    int waitResult(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [this] { return m_done; }) ? m_result : -1;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    int m_result = -1;
};

}  // namespace

static const char kUsage[] =
    "usage: basic_host [REGISTRATION-HOST[:PORT] [CA-BUNDLE]]\n"
    "Registers this device with the registration host (default: the library's built-in one)\n"
    "and prints the result; exits 0 only when the registration succeeded.\n";

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // A host name or file never starts with a dash: that is an option it does not know.
    for (int i = 1; i < argc; ++i) {
        if (i > 2 || argv[i][0] == '-') {
            std::fprintf(stderr, "basic_host: unexpected argument '%s'\n%s", argv[i], kUsage);
            return 2;
        }
    }
    std::printf("tarvo push library %s (header %s)\n", tarvo::version(), TARVO_PUSH_VERSION_STRING);
    tarvo::PushSettings settings = tarvo::pushSettings();
    if (argc > 1) settings.m_registrationHost = argv[1];
    if (argc > 2) settings.m_caBundle = argv[2];
    tarvo::setPushSettings(settings);

    RegistrationHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&handler);

    tarvo::PushAppInfo app;
    app.m_appVersion = "1.0.0";
    app.m_packageName = "com.example.basic";
    app.m_appId = "1000001";
    app.m_appToken = "example-token";
    app.m_deviceId = "example-device";
    app.m_model = "pc";
    client->registerDevice(app);

    // Three transfers of at most 10 s each, and some room.
    const int result = handler.waitResult(std::chrono::seconds(60));
    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
    if (result < 0) std::printf("no answer within 60 s\n");
    return result == tarvo::Success ? 0 : 1;
}
