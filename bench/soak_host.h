// The soak's client process: a host of the library driven by text commands
// over a pipe, reporting every callback as one line over another, so that its
// memory is the client's alone (the emulator runs in the driving process).
#ifndef TARVO_BENCH_SOAK_HOST_H
#define TARVO_BENCH_SOAK_HOST_H

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <string>

#include "emulator/device_registry.h"
#include "net/connection.h"
#include "payload/crypto.h"
#include "support/known_device.h"
#include "support/recording_handler.h"
#include "tarvo/push.h"

namespace soak {

// Whole lines over a pipe; write() is safe from any thread.
class LineWriter {
public:
    explicit LineWriter(int fd) : m_fd(fd) {}
    // Writes to `fd` from now on; the descriptor written so far is closed.
    void reset(int fd) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ::close(m_fd);
        m_fd = fd;
    }
    int fd() const { return m_fd; }
    bool write(const std::string& line) {
        const std::string text = line + "\n";
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int m_fd;
    std::mutex m_mutex;
};

// Blocking reads of whole lines; false at the end of the pipe.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    bool next(std::string& line) {
        for (;;) {
            const std::size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            char chunk[4096];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

// The one device both processes know: the driver provisions it in the
// emulator's registry, the host logs in with it.
inline emulator::DeviceRecord device() {
    emulator::DeviceRecord record;
    record.userId = "7700001";
    record.token = "soak-token-0123456789abcdef";
    record.security = tarvo::base64Encode("soak-security-secret");
    record.deviceId = "soak-device";
    record.appId = "2882303761517";
    record.appToken = "5601751712345";
    record.appVersion = "2.3.4";
    record.packageName = "com.example.soak";
    record.model = "pc";
    return record;
}

// Reports each callback as a line: "connection <connected> <result> <code>",
// "registerApp <result>", "message <id>". Keeps the registration record for
// the next logins, as a host does.
class Handler : public testsupport::NullHandler {
public:
    explicit Handler(LineWriter& out) : m_out(out) {}
    void onRegisterDevice(int result, const tarvo::PushError&, const tarvo::PushLoginInfo&) override {
        m_out.write("registerDevice " + std::to_string(result));
    }
    void onConnectionChanged(int connected, int result, const tarvo::PushError& error) override {
        m_out.write("connection " + std::to_string(connected) + " " + std::to_string(result) + " " +
                    std::to_string(error.m_code));
    }
    void onRegisterApp(int result, const tarvo::PushError&, const tarvo::PushRegInfo& reg) override {
        if (result == tarvo::Success) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reg = reg;
        }
        m_out.write("registerApp " + std::to_string(result));
    }
    void onUnregisterApp(int result, const tarvo::PushError&) override {
        m_out.write("unregisterApp " + std::to_string(result));
    }
    void onMessage(const tarvo::TarvoMessage& message) override {
        m_out.write("message " + message.m_messageId);
    }

    void restore(const tarvo::PushRegInfo& reg) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reg = reg;
    }
    tarvo::PushRegInfo reg() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reg;
    }

private:
    LineWriter& m_out;
    std::mutex m_mutex;
    tarvo::PushRegInfo m_reg;
};

// Counts the host's diagnostic lines; with SOAK_DIAG set, also shows them.
inline void countLine(const char* line, std::size_t length, void* context) {
    ++*static_cast<long*>(context);
    if (std::getenv("SOAK_DIAG")) std::fprintf(stderr, "host: %.*s\n", static_cast<int>(length), line);
}

// Runs what is queued on the library's I/O thread, a few rounds deep (the
// deletion of the client and its connection's completions).
inline void drainLibrary() {
    for (int i = 0; i < 4; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        boost::asio::post(xmpp::ConnectionService::instance()->ioService(), [done] { done->set_value(); });
        if (ran.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return;
    }
}

// The host process. Commands: "settings <resolverHost> <pushPort> [store]"
// (first; the store file for durable delivery), "reg <regId> <regSecret>"
// (the registration record a host process started again was given before),
// "login", "logout", "register", "quit". Returns the exit status.
inline int runHost(int commandFd, int eventFd) {
    LineReader in(commandFd);
    LineWriter out(eventFd);
    long diagnostics = 0;
    tarvo::setDiagnosticSink(&countLine, &diagnostics);
    Handler handler(out);
    tarvo::PushClient* client = nullptr;
    const emulator::DeviceRecord record = device();
    const tarvo::PushAppInfo app = testsupport::appOf(record);
    const tarvo::PushLoginInfo login = testsupport::loginOf(record, "pcSoak1");

    std::string line;
    while (in.next(line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "settings" && client == nullptr) {
            tarvo::PushSettings settings;
            std::string port;
            words >> settings.m_resolverHost >> port >> settings.m_deliveryStore;
            settings.m_pushServerHost = "127.0.0.1";
            settings.m_pushServerPort = port;
            settings.m_reconnectUnitMs = 1;
            settings.m_httpTimeoutMs = 2000;
            tarvo::setPushSettings(settings);
            client = tarvo::createPushClient();
            client->setHandler(&handler);
            out.write("ready");
        } else if (client == nullptr) {
            break;
        } else if (command == "reg") {
            tarvo::PushRegInfo reg;
            words >> reg.m_regId >> reg.m_regSecret;
            handler.restore(reg);
        } else if (command == "login") {
            client->login(app, login, handler.reg());
        } else if (command == "logout") {
            client->logout();
        } else if (command == "register") {
            client->registerApp(nullptr);
        } else if (command == "quit") {
            break;
        }
    }
    if (client) {
        client->logout();
        client->setHandler(nullptr);
        tarvo::destroyPushClient(&client);
        drainLibrary();
    }
    tarvo::setDiagnosticSink(nullptr, nullptr);
    out.write("bye " + std::to_string(diagnostics));
    return 0;
}

}  // namespace soak

#endif  // TARVO_BENCH_SOAK_HOST_H
