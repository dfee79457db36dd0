// The whole road of a host that receives push messages: register the device
// once and keep the login and registration records in a file only its owner
// can read (mode 0600), log in with them on every later start, subscribe to a
// topic, print each message, and log out on Ctrl-C (or SIGTERM).
//
//   receive --state FILE [--topic TOPIC] [--registration-host HOST[:PORT]]
//           [--ca-bundle FILE] [--resolver-host HOST[:PORT]]
//           [--push-host HOST] [--push-port PORT]
//
// The state file holds credentials; it is written with POSIX calls so that it
// is never readable by others, not even for a moment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "handler_base.h"

namespace {

volatile std::sig_atomic_t s_stop = 0;
extern "C" void onStopSignal(int) { s_stop = 1; }

// What a start needs from the last one: the two records the library returned.
struct State {
    tarvo::PushLoginInfo login;
    tarvo::PushRegInfo reg;
};

// What loadState found.
enum class Stored { None, Loaded, Unusable };

// Reads the records stored by an earlier start. A missing file means none
// yet; a file that is there but cannot be read or is not such a state is
// Unusable (with `why`): registering again would overwrite what it holds.
Stored loadState(const std::string& path, State& state, std::string& why) {
    std::ifstream in(path);
    if (!in) {
        struct stat info;
        if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return Stored::None;
        why = std::string("cannot be read: ") + std::strerror(errno);
        return Stored::Unusable;
    }
    static const char* const kNames[] = {"userId", "token", "security", "resource", "regId", "regSecret"};
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        const std::string name = line.substr(0, eq);
        if (eq == std::string::npos ||
            std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
            why = "is not a state file of this example (line '" + line.substr(0, 40) + "')";
            return Stored::Unusable;
        }
        fields[name] = line.substr(eq + 1);
    }
    if (in.bad()) {
        why = "cannot be read";
        return Stored::Unusable;
    }
    state.login.m_userId = fields["userId"];
    state.login.m_token = fields["token"];
    state.login.m_security = fields["security"];
    state.login.m_resource = fields["resource"];
    state.reg.m_regId = fields["regId"];
    state.reg.m_regSecret = fields["regSecret"];
    if (state.login.m_userId.empty() || state.login.m_token.empty()) {
        why = "is not a state file of this example (no userId or token)";
        return Stored::Unusable;
    }
    return Stored::Loaded;
}

// Writes a new file with mode 0600 beside the old one and renames it over it.
bool saveState(const std::string& path, const State& state) {
    const std::string text = "userId=" + state.login.m_userId + "\ntoken=" + state.login.m_token +
                             "\nsecurity=" + state.login.m_security + "\nresource=" + state.login.m_resource +
                             "\nregId=" + state.reg.m_regId + "\nregSecret=" + state.reg.m_regSecret + "\n";
    const std::string partial = path + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(partial.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(partial.c_str());
    return ok;
}

// Prints messages as they come and lets main() wait for one callback at a time.
class ReceiveHandler : public examples::HandlerBase {
public:
    enum Event { Registered, Connected, AppRegistered, Subscribed, Disconnected, EventCount };

    void onRegisterDevice(int result, const tarvo::PushError& error,
                          const tarvo::PushLoginInfo& info) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.login = info;
        report(Registered, result, error);
    }
    void onConnectionChanged(int connected, int result, const tarvo::PushError& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        report(connected ? Connected : Disconnected, result, error);
    }
    void onRegisterApp(int result, const tarvo::PushError& error, const tarvo::PushRegInfo& reg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.reg = reg;
        report(AppRegistered, result, error);
    }
    void onSubscribe(int result, const tarvo::PushError& error, const std::string&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        report(Subscribed, result, error);
    }
    void onMessage(const tarvo::TarvoMessage& m) override {
        std::printf("message id=%s topic=%s alias=%s payload=%s\n", m.m_messageId.c_str(), m.m_topic.c_str(),
                    m.m_alias.c_str(), m.m_payload.c_str());
        std::fflush(stdout);
    }

    // The result of `event` (which is then consumed), or -1 after `limit`.
    int wait(Event event, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, limit, [&] { return m_done[event]; })) return -1;
        m_done[event] = false;
        return m_result[event];
    }
    State state() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }

private:
    void report(Event event, int result, const tarvo::PushError& error) {
        if (result != tarvo::Success)
            std::fprintf(stderr, "receive: %s (%d), code %d '%s'\n", tarvo_result_name(result), result,
                         error.m_code, error.m_message.c_str());
        m_done[event] = true;
        m_result[event] = result;
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done[EventCount] = {};
    int m_result[EventCount] = {};
    State m_state;
};

// Waits for `event`; false (with a line naming the step) unless it succeeded.
bool succeeded(ReceiveHandler& handler, ReceiveHandler::Event event, const char* step) {
    // Registration may take three transfers of 10 s; the rest is quicker.
    const int result = handler.wait(event, std::chrono::seconds(60));
    if (result == tarvo::Success) return true;
    std::fprintf(stderr, "receive: %s failed: %s\n", step,
                 result < 0 ? "no answer" : tarvo_result_name(result));
    return false;
}

}  // namespace

static const char kUsage[] =
    "usage: receive --state FILE [--topic TOPIC] [--registration-host HOST[:PORT]] [--ca-bundle FILE]\n"
    "               [--resolver-host HOST[:PORT]] [--push-host HOST] [--push-port PORT]\n"
    "Registers once (the records go to FILE, mode 0600), logs in with them on every later start,\n"
    "subscribes to TOPIC (default news) and prints each message; Ctrl-C logs out.\n";

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    std::map<std::string, std::string> options{{"--topic", "news"}};
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    if (argc % 2 == 0 || options["--state"].empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string statePath = options["--state"];
    State state;
    std::string why;
    const Stored stored = loadState(statePath, state, why);
    if (stored == Stored::Unusable) {
        std::fprintf(stderr,
                     "receive: the state file %s %s; it is left as it is (remove it to register anew)\n",
                     statePath.c_str(), why.c_str());
        return 2;
    }
    tarvo::PushSettings settings = tarvo::pushSettings();
    if (options.count("--registration-host")) settings.m_registrationHost = options["--registration-host"];
    if (options.count("--ca-bundle")) settings.m_caBundle = options["--ca-bundle"];
    if (options.count("--resolver-host")) settings.m_resolverHost = options["--resolver-host"];
    if (options.count("--push-host")) settings.m_pushServerHost = options["--push-host"];
    if (options.count("--push-port")) settings.m_pushServerPort = options["--push-port"];
    tarvo::setPushSettings(settings);

    tarvo::PushAppInfo app;
    app.m_appVersion = "1.0.0";
    app.m_packageName = "com.example.receive";
    app.m_appId = "1000002";
    app.m_appToken = "example-receive-token";
    app.m_deviceId = "example-receive-device";
    app.m_model = "pc";

    ReceiveHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&handler);
    auto finish = [&](int code) {
        client->setHandler(nullptr);
        tarvo::destroyPushClient(&client);
        return code;
    };

    if (stored == Stored::Loaded) {
        std::printf("using the stored login record of %s\n", statePath.c_str());
    } else {
        client->registerDevice(app);
        if (!succeeded(handler, ReceiveHandler::Registered, "registerDevice")) return finish(1);
        state.login = handler.state().login;
        if (!saveState(statePath, state)) return finish(1);
        std::printf("device registered; login record stored in %s\n", statePath.c_str());
    }

    client->login(app, state.login, state.reg);
    if (!succeeded(handler, ReceiveHandler::Connected, "login")) return finish(1);
    if (state.reg.empty()) {
        client->registerApp(nullptr);
        if (!succeeded(handler, ReceiveHandler::AppRegistered, "registerApp")) return finish(1);
        state.reg = handler.state().reg;
        if (!saveState(statePath, state)) return finish(1);
        std::printf("application registered; registration record stored\n");
    }
    client->subscribe(options["--topic"], "");
    if (!succeeded(handler, ReceiveHandler::Subscribed, "subscribe")) return finish(1);
    std::printf("subscribed to %s; waiting for messages (Ctrl-C stops)\n", options["--topic"].c_str());
    std::fflush(stdout);

    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    while (s_stop == 0) {
        // A lost stream: log in again (the library waits its reconnect delay).
        if (handler.wait(ReceiveHandler::Disconnected, std::chrono::seconds(0)) >= 0 && s_stop == 0)
            client->login(app, state.login, state.reg);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("stopping: logging out\n");
    client->logout();
    handler.wait(ReceiveHandler::Disconnected, std::chrono::seconds(10));
    return finish(0);
}
