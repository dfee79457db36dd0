// Durable delivery through a real client against the emulator: each message
// reaches the handler once across repeats, prunes, reconnects, restarts and
// a handler that throws; a store that cannot be used leaves the client in
// the default mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "push/delivery_store.h"
#include "push/push_impl.h"
#include "support/diagnostic_log.h"
#include "support/local_service.h"

extern char** environ;

namespace {

using testsupport::Event;
using testsupport::LocalService;
using testsupport::RecordingHandler;
using namespace std::chrono_literals;

// The stores' clock while a test runs (seconds).
std::atomic<std::int64_t> s_now{1000000};
std::int64_t testClock() { return s_now.load(); }

// A folder of its own, removed with what it holds.
struct TempDir {
    TempDir() {
        char name[] = "/tmp/tarvo-durable-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// Throws from onMessage for each payload in m_throwFor, once per entry
// (after recording the call).
class Handler : public RecordingHandler {
public:
    void onMessage(const tarvo::TarvoMessage& message) override {
        RecordingHandler::onMessage(message);
        std::lock_guard<std::mutex> lock(m_throwMutex);
        auto it = std::find(m_throwFor.begin(), m_throwFor.end(), message.m_payload);
        if (it == m_throwFor.end()) return;
        m_throwFor.erase(it);
        throw std::runtime_error("host failure");
    }
    std::size_t messages(const std::string& id) {
        std::size_t n = 0;
        for (const Event& e : events()) n += e.name == "message" && e.message.m_messageId == id;
        return n;
    }
    std::mutex m_throwMutex;
    std::vector<std::string> m_throwFor;
};

// One client of one device, logged in with its application registered.
struct Host {
    Handler handler;
    tarvo::PushClient* client = nullptr;
    tarvo::PushLoginInfo login;
    tarvo::PushAppInfo app;
    tarvo::PushRegInfo reg;

    void start(const std::string& deviceId) {
        client = tarvo::createPushClient();
        client->setHandler(&handler);
        client->registerDevice(LocalService::app(deviceId));
        const Event registered = handler.waitFor("registerDevice");
        ASSERT_EQ(registered.a, tarvo::Success);
        login = registered.login;
        client->login(LocalService::app(deviceId), login, tarvo::PushRegInfo());
        ASSERT_EQ(handler.waitFor("connection").a, 1);
        client->registerApp(nullptr);
        const Event registeredApp = handler.waitFor("registerApp");
        ASSERT_EQ(registeredApp.a, tarvo::Success);
        app = LocalService::app(deviceId);
        reg = registeredApp.reg;
    }
    ~Host() {
        if (!client) return;
        client->setHandler(nullptr);
        tarvo::destroyPushClient(&client);
    }
    std::uint64_t duplicates() { return static_cast<tarvo::PushImpl*>(client)->duplicatesDropped(); }
};

class DurableDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        s_now = 1000000;
        tarvo::DeliveryStore::setDefaultClock(&testClock);
        m_store = m_dir.path + "/store.db";
        // As the service does: what went unacknowledged comes again at the
        // next login.
        m_service.push().setRedeliver(true);
    }
    void TearDown() override { tarvo::DeliveryStore::setDefaultClock(nullptr); }

    void useStore(const std::string& path, std::int64_t maxIds = 10000, std::int64_t maxAgeS = 604800) {
        LocalService::tune([&](tarvo::PushSettings& s) {
            s.m_deliveryStore = path;
            s.m_deliveryStoreMaxIds = maxIds;
            s.m_deliveryStoreMaxAgeS = maxAgeS;
        });
    }
    // Registers a device here, for host processes to log in with.
    void registerDevice(tarvo::PushLoginInfo& login) {
        Host registrar;
        registrar.client = tarvo::createPushClient();
        registrar.client->setHandler(&registrar.handler);
        registrar.client->registerDevice(LocalService::app());
        const Event registered = registrar.handler.waitFor("registerDevice");
        ASSERT_EQ(registered.a, tarvo::Success);
        login = registered.login;
    }
    std::string send(const Host& host, const std::string& payload, const std::string& id = std::string()) {
        return m_service.push()
            .sendMessage(emulator::DeliveryTarget::user(host.login.m_userId), payload, std::string(), 0, 0,
                         true, id)
            .messageId;
    }
    std::size_t acks(const Host& host, const std::string& id) {
        std::size_t n = 0;
        m_service.push().readDevice(host.login.m_userId, [&](const emulator::DeviceState& d) {
            n = static_cast<std::size_t>(std::count(d.acked.begin(), d.acked.end(), id));
        });
        return n;
    }
    bool waitAcks(const Host& host, const std::string& id, std::size_t count) {
        return m_service.push().waitFor([&] { return acks(host, id) >= count; }, 10s);
    }
    // Sends a message and waits until it was handed over and acknowledged.
    std::string deliver(Host& host, const std::string& payload) {
        const std::string id = send(host, payload);
        EXPECT_TRUE(waitAcks(host, id, 1)) << payload;
        EXPECT_EQ(host.handler.messages(id), 1u) << payload;
        return id;
    }
    // Closes the stream from the server and logs in again, as a host does
    // after a loss.
    void reconnect(Host& host) {
        const std::size_t before = host.handler.count("connection");
        ASSERT_TRUE(m_service.push().trigger(host.login.m_userId, emulator::Fault::Close));
        ASSERT_EQ(host.handler.waitFor("connection", before + 1).a, 0);
        host.client->login(host.app, host.login, host.reg);
        ASSERT_EQ(host.handler.waitFor("connection", before + 2).a, 1);
    }

    TempDir m_dir;
    std::string m_store;
    LocalService m_service;
};

struct RepeatCase {
    const char* name;
    std::int64_t maxIds;
    std::int64_t maxAgeS;
    int between;            // other messages between the first and the repeat
    std::int64_t advanceS;  // the clock moves this far before the repeat
    bool reconnect;         // a new stream before the repeat
    bool handedAgain;       // the repeat reaches the handler
};

const RepeatCase kRepeatCases[] = {
    {"WithinTheWindow", 100, 1000, 1, 0, false, false},
    {"AfterPruningByCount", 2, 1000, 3, 0, false, true},
    {"AfterPruningByAge", 100, 100, 0, 1000, false, true},
    {"AcrossAReconnect", 100, 1000, 1, 0, true, false},
};

TEST_F(DurableDelivery, RepeatedIds) {
    for (const RepeatCase& c : kRepeatCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        useStore(dir.path + "/store.db", c.maxIds, c.maxAgeS);
        Host host;
        ASSERT_NO_FATAL_FAILURE(host.start(std::string("device-") + c.name));
        const std::string first = deliver(host, "first");
        for (int i = 0; i < c.between; ++i) {
            ++s_now;
            deliver(host, "between-" + std::to_string(i));
        }
        s_now += c.advanceS;
        if (c.reconnect) {
            ASSERT_NO_FATAL_FAILURE(reconnect(host));
        }
        send(host, "first", first);
        // Acknowledged again either way; the marker behind it shows whether
        // the handler got it.
        EXPECT_TRUE(waitAcks(host, first, 2));
        deliver(host, "marker");
        EXPECT_EQ(host.handler.messages(first), c.handedAgain ? 2u : 1u);
        EXPECT_EQ(host.duplicates(), c.handedAgain ? 0u : 1u);
    }
}

TEST_F(DurableDelivery, AThrowingHandlerGetsTheMessageAgainUntilItReturns) {
    useStore(m_store);
    Host host;
    host.handler.m_throwFor = {"same-stream", "next-stream"};
    ASSERT_NO_FATAL_FAILURE(host.start("device-1"));
    // Thrown: no acknowledgement (the marker's comes after where it would be).
    const std::string same = send(host, "same-stream");
    deliver(host, "marker-1");
    EXPECT_EQ(acks(host, same), 0u);
    EXPECT_EQ(host.handler.messages(same), 1u);
    // Sent again on the same stream: handed over, returns, acknowledged.
    send(host, "same-stream", same);
    EXPECT_TRUE(waitAcks(host, same, 1));
    EXPECT_EQ(host.handler.messages(same), 2u);

    // Thrown, then the stream ends: the server writes it again at the next
    // login, and this time it is handled.
    const std::string next = send(host, "next-stream");
    deliver(host, "marker-2");
    EXPECT_EQ(acks(host, next), 0u);
    ASSERT_NO_FATAL_FAILURE(reconnect(host));
    EXPECT_TRUE(waitAcks(host, next, 1));
    EXPECT_EQ(host.handler.messages(next), 2u);
    // Handled now: a further repeat is only acknowledged.
    send(host, "next-stream", next);
    EXPECT_TRUE(waitAcks(host, next, 2));
    deliver(host, "marker-3");
    EXPECT_EQ(host.handler.messages(next), 2u);
    EXPECT_EQ(host.duplicates(), 1u);
    // The server's count of messages it wrote more than once (the device
    // listing shows it): the one sent again and the one written at the login.
    const auto summary = m_service.push().deviceSummary(host.login.m_userId);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->redeliveredCount, 2u);
}

TEST_F(DurableDelivery, ADamagedStoreIsMovedAsideAndANewOneStarted) {
    {
        std::ofstream damaged(m_store, std::ios::binary);
        for (int i = 0; i < 512; ++i) damaged << "this is not a store ";
    }
    testsupport::DiagnosticLog log;
    useStore(m_store);
    Host host;
    ASSERT_NO_FATAL_FAILURE(host.start("device-1"));
    const std::string first = deliver(host, "first");
    EXPECT_TRUE(log.containsPrefix("delivery store " + m_store + " could not be read"));
    bool aside = false;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path))
        aside |= entry.path().filename().string().rfind("store.db.corrupt-", 0) == 0;
    EXPECT_TRUE(aside);
    // The new store works.
    send(host, "first", first);
    EXPECT_TRUE(waitAcks(host, first, 2));
    deliver(host, "marker");
    EXPECT_EQ(host.handler.messages(first), 1u);
}

TEST_F(DurableDelivery, AStoreThatCannotBeOpenedLeavesTheDefaultMode) {
    // Root writes into any folder of mode 0500; sysfs takes no new file
    // from anyone.
    std::string path = m_dir.path + "/locked/store.db";
    if (::geteuid() == 0) {
        path = "/sys/tarvo-durable-test.db";
    } else {
        ASSERT_EQ(::mkdir((m_dir.path + "/locked").c_str(), 0500), 0);
    }
    testsupport::DiagnosticLog log;
    useStore(path);
    Host host;
    ASSERT_NO_FATAL_FAILURE(host.start("device-1"));
    const std::string first = deliver(host, "first");
    EXPECT_TRUE(log.containsPrefix("delivery store " + path + " cannot be opened: "));
    bool said = false;
    for (const std::string& line : log.lines())
        said |= line.find("; messages are delivered without it") != std::string::npos;
    EXPECT_TRUE(said);
    // The default mode's one-id filter: a repeat after another message is
    // handed over again.
    deliver(host, "between");
    send(host, "first", first);
    EXPECT_TRUE(waitAcks(host, first, 2));
    EXPECT_EQ(host.handler.waitFor("message", 3).message.m_messageId, first);
}

TEST_F(DurableDelivery, ASecondClientOnTheStoreWorksWithoutIt) {
    useStore(m_store);
    Host owner;
    ASSERT_NO_FATAL_FAILURE(owner.start("device-1"));
    const std::string ownFirst = deliver(owner, "first");
    testsupport::DiagnosticLog log;
    Host second;
    ASSERT_NO_FATAL_FAILURE(second.start("device-2"));
    const std::string first = deliver(second, "first");
    EXPECT_TRUE(log.containsPrefix("delivery store " + m_store + " is in use by another client"));
    // The second client is in the default mode, the first keeps its store.
    deliver(second, "between");
    send(second, "first", first);
    EXPECT_TRUE(waitAcks(second, first, 2));
    EXPECT_EQ(second.handler.waitFor("message", 3).message.m_messageId, first);
    deliver(owner, "between");
    send(owner, "first", ownFirst);
    EXPECT_TRUE(waitAcks(owner, ownFirst, 2));
    deliver(owner, "marker");
    EXPECT_EQ(owner.handler.messages(ownFirst), 1u);
}

// --- Across a process restart ------------------------------------------------
// The test binary started again as a host process: the environment names the
// service, the login and the store; it prints "ready" and one "message ID"
// line per handed-over message on standard output, and runs until killed or
// until its standard input ends.

const char* kChildVariable = "TARVO_DURABLE_CHILD";

int runChildHost() {
    const auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
    tarvo::PushSettings settings;
    settings.m_resolverHost = env("TARVO_DURABLE_RESOLVER");
    settings.m_pushServerHost = "127.0.0.1";
    settings.m_pushServerPort = env("TARVO_DURABLE_PORT");
    settings.m_reconnectUnitMs = 20;
    settings.m_deliveryStore = env(kChildVariable);
    tarvo::setPushSettings(settings);
    struct Printer : RecordingHandler {
        // "wait": returns once the test writes a byte to descriptor 3;
        // "hold": never returns (until the process is killed) in a host
        // started to hold.
        void onMessage(const tarvo::TarvoMessage& m) override {
            say("message " + m.m_messageId);
            char go;
            if (m.m_payload == "wait" && ::read(3, &go, 1) != 1) std::_Exit(4);
            if (m.m_payload == "hold" && std::getenv("TARVO_DURABLE_HOLD"))
                for (;;) ::pause();
        }
        void onRegisterApp(int result, const tarvo::PushError& e, const tarvo::PushRegInfo& r) override {
            RecordingHandler::onRegisterApp(result, e, r);
            say(result == 0 ? "ready" : "failed");
        }
        static void say(const std::string& line) {
            const std::string text = line + "\n";
            if (::write(1, text.data(), text.size()) < 0) std::_Exit(3);
        }
    } printer;
    tarvo::PushLoginInfo login;
    login.m_userId = env("TARVO_DURABLE_USER");
    login.m_token = env("TARVO_DURABLE_TOKEN");
    login.m_security = env("TARVO_DURABLE_SECURITY");
    login.m_resource = env("TARVO_DURABLE_RESOURCE");
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&printer);
    client->login(LocalService::app(), login, tarvo::PushRegInfo());
    if (printer.waitFor("connection", 1, 20s).a != 1) return 2;
    client->registerApp(nullptr);
    char ignored;
    while (::read(0, &ignored, 1) > 0) {
    }
    std::_Exit(0);
}

// Runs before the tests are listed or run when the binary is a child host.
const bool s_childHost = [] {
    if (std::getenv(kChildVariable)) std::_Exit(runChildHost());
    return false;
}();

// A child host process and the lines it prints.
class ChildHost {
public:
    ChildHost(const std::string& store, const LocalService& service, const tarvo::PushLoginInfo& login,
              const std::string& resolver, unsigned short port, bool holds = false) {
        int out[2], in[2], go[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        (void)service;
        std::vector<std::string> env = {
            std::string(kChildVariable) + "=" + store,    "TARVO_DURABLE_RESOLVER=" + resolver,
            "TARVO_DURABLE_PORT=" + std::to_string(port), "TARVO_DURABLE_USER=" + login.m_userId,
            "TARVO_DURABLE_TOKEN=" + login.m_token,       "TARVO_DURABLE_SECURITY=" + login.m_security,
            "TARVO_DURABLE_RESOURCE=" + login.m_resource};
        if (holds) env.push_back("TARVO_DURABLE_HOLD=1");
        for (char** e = environ; *e; ++e) env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, go[0], 3);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        if (posix_spawn(&m_pid, self, &actions, nullptr, argv, envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(go[0]);
        m_go = go[1];
        m_input = in[1];
        m_output = out[0];
    }
    ~ChildHost() { kill(); }
    // SIGKILL: no destructor, no last commit beyond what was written.
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        ::close(m_input);
        ::close(m_output);
        ::close(m_go);
    }
    // Lets a "wait" message's handler return.
    void go() { EXPECT_EQ(::write(m_go, "g", 1), 1); }
    std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto at = m_buffer.find('\n');
            if (at != std::string::npos) {
                std::string text = m_buffer.substr(0, at);
                m_buffer.erase(0, at + 1);
                return text;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[512];
            const ssize_t n = ::read(m_output, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    int m_go = -1;
    std::string m_buffer;
};

TEST_F(DurableDelivery, AcrossAProcessRestart) {
    // The device is registered here; the host processes log in with it.
    tarvo::PushLoginInfo login;
    ASSERT_NO_FATAL_FAILURE(registerDevice(login));
    Host view;  // the accounting helpers take a host for its login
    view.login = login;
    const std::string resolver = m_service.resolver().host();
    const unsigned short port = m_service.push().port();
    std::string first;
    {
        ChildHost host(m_store, m_service, login, resolver, port);
        ASSERT_TRUE(host.started());
        ASSERT_EQ(host.line(), "ready");
        first = send(view, "first");
        ASSERT_EQ(host.line(), "message " + first);
        ASSERT_TRUE(waitAcks(view, first, 1));
        host.kill();  // a crash once the acknowledgement is out
    }
    ChildHost host(m_store, m_service, login, resolver, port);
    ASSERT_EQ(host.line(), "ready");
    send(view, "first", first);
    const std::string marker = send(view, "marker");
    // The repeat is acknowledged and the marker is the next message printed.
    ASSERT_EQ(host.line(), "message " + marker);
    EXPECT_TRUE(waitAcks(view, first, 2));
}

TEST_F(DurableDelivery, AHandledIdOutlivesAKillBeforeItsBatchIsCommitted) {
    tarvo::PushLoginInfo login;
    ASSERT_NO_FATAL_FAILURE(registerDevice(login));
    Host view;
    view.login = login;
    const std::string resolver = m_service.resolver().host();
    const unsigned short port = m_service.push().port();
    const auto writes = [&] {
        int connection = 0, count = 0;
        m_service.push().readDevice(login.m_userId,
                                    [&](const emulator::DeviceState& d) { connection = d.connectionId; });
        m_service.push().readConnection(connection,
                                        [&](const emulator::ConnectionRecord& c) { count = c.writes; });
        return count;
    };
    std::string handled, held;
    {
        ChildHost host(m_store, m_service, login, resolver, port, true);
        ASSERT_TRUE(host.started());
        ASSERT_EQ(host.line(), "ready");
        // The first handler waits until the second message is on the
        // host's socket, so that both are one batch: the second never
        // returns, and the batch is never committed.
        handled = send(view, "wait");
        ASSERT_EQ(host.line(), "message " + handled);
        const int before = writes();
        held = send(view, "hold");
        ASSERT_TRUE(m_service.push().waitFor([&] { return writes() > before; }, 10s));
        host.go();
        ASSERT_EQ(host.line(), "message " + held);
        host.kill();
    }
    // Neither was acknowledged, so the service sends both again. The one
    // whose handler returned is only acknowledged; the one whose handler
    // never returned is handed over again.
    EXPECT_EQ(acks(view, handled), 0u);
    ChildHost host(m_store, m_service, login, resolver, port);
    ASSERT_EQ(host.line(), "ready");
    send(view, "wait", handled);
    send(view, "hold", held);
    EXPECT_EQ(host.line(), "message " + held);
    host.go();
    EXPECT_TRUE(waitAcks(view, handled, 1));
    const std::string marker = send(view, "marker");
    EXPECT_EQ(host.line(), "message " + marker);
}

}  // namespace
