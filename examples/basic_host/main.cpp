// The smallest host: create a client, install a handler, register the device
// with the registration host given on the command line (default: the built-in
// one), print every callback, and destroy the client.
//
//   basic_host [registration-host [ca-bundle]]
#include <tarvo/push.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

class PrintingHandler : public tarvo::PushHandler {
public:
    void onRegisterDevice(int result, const tarvo::PushError& error, const tarvo::PushLoginInfo& info) override {
        std::printf("onRegisterDevice result=%d code=%d message='%s' userId='%s'\n", result, error.m_code,
                    error.m_message.c_str(), info.m_userId.c_str());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_cv.notify_all();
    }
    void onConnectionChanged(int connected, int result, const tarvo::PushError&) override {
        std::printf("onConnectionChanged connected=%d result=%d\n", connected, result);
    }
    void onRegisterApp(int result, const tarvo::PushError&, const tarvo::PushRegInfo&) override {
        std::printf("onRegisterApp result=%d\n", result);
    }
    void onUnregisterApp(int result, const tarvo::PushError&) override { std::printf("onUnregisterApp %d\n", result); }
    void onMessage(const tarvo::TarvoMessage& m) override { std::printf("onMessage %s\n", m.m_payload.c_str()); }
    void onSubscribe(int result, const tarvo::PushError&, const std::string& t) override {
        std::printf("onSubscribe %d %s\n", result, t.c_str());
    }
    void onUnsubscribe(int result, const tarvo::PushError&, const std::string& t) override {
        std::printf("onUnsubscribe %d %s\n", result, t.c_str());
    }
    void onSetAlias(int result, const tarvo::PushError&, const std::string& a) override {
        std::printf("onSetAlias %d %s\n", result, a.c_str());
    }
    void onUnsetAlias(int result, const tarvo::PushError&, const std::string& a) override {
        std::printf("onUnsetAlias %d %s\n", result, a.c_str());
    }

    bool waitDone(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [this] { return m_done; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

}  // namespace

int main(int argc, char** argv) {
    tarvo::PushSettings settings = tarvo::pushSettings();
    if (argc > 1) settings.m_registrationHost = argv[1];
    if (argc > 2) settings.m_caBundle = argv[2];
    tarvo::setPushSettings(settings);

    PrintingHandler handler;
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

    const bool answered = handler.waitDone(std::chrono::seconds(60));
    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
    std::printf("%s\n", answered ? "done" : "no answer within 60 s");
    return answered ? 0 : 1;
}
