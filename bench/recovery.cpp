// Recovery from field faults: how long a logged-in client takes to notice a
// frozen server, a lost route, a route that comes back and a resume from
// sleep, and to be logged in again. Runs in a network namespace of its own
// (as root, or in a user namespace), with the push server on an address of
// that namespace that the bench takes away and gives back.
//   bench_recovery [--runs=5]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/device_registry.h"
#include "emulator/push_server.h"
#include "emulator/resolver_service.h"
#include "http/server_resolver.h"
#include "net/host_watch.h"
#include "support/known_device.h"
#include "support/recording_handler.h"
#include "tarvo/push.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* kAddress = "192.0.2.1";

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

bool enterPrivateNetwork() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(uid == 0 ? CLONE_NEWNET : (CLONE_NEWUSER | CLONE_NEWNET)) != 0) {
        std::perror("unshare");
        return false;
    }
    if (uid != 0) {
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    return run("ip link set lo up") && run(std::string("ip addr add ") + kAddress + "/24 dev lo");
}

// The host: it logs in again at once after every loss, as a host should, and
// stamps each connection event.
class Host : public testsupport::NullHandler {
public:
    void onConnectionChanged(int connected, int, const tarvo::PushError&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        (connected ? m_ups : m_downs).push_back(Clock::now());
        m_changed.notify_all();
    }

    std::size_t ups() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ups.size();
    }
    std::size_t downs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_downs.size();
    }
    // The instant of the `n`-th up (or down) event, waiting up to `limit`.
    bool waitUp(std::size_t n, Clock::time_point& at, std::chrono::seconds limit = 60s) {
        return wait(m_ups, n, at, limit);
    }
    bool waitDown(std::size_t n, Clock::time_point& at, std::chrono::seconds limit = 60s) {
        return wait(m_downs, n, at, limit);
    }

private:
    bool wait(const std::vector<Clock::time_point>& list, std::size_t n, Clock::time_point& at,
              std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return list.size() >= n; })) return false;
        at = list[n - 1];
        return true;
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_ups;
    std::vector<Clock::time_point> m_downs;
};

std::atomic<std::int64_t> s_sleptNs{0};
xmpp::ClockReading sleepingClocks() {
    xmpp::ClockReading reading;
    reading.monotonicNs = 1000000000;
    reading.boottimeNs = reading.monotonicNs + s_sleptNs.load();
    return reading;
}

void tune(std::int64_t keepAliveMs, std::int64_t pingTimeoutMs, std::int64_t unitMs) {
    tarvo::PushSettings s = tarvo::pushSettings();
    s.m_keepAliveMs = keepAliveMs;
    s.m_pingTimeoutMs = pingTimeoutMs;
    s.m_reconnectUnitMs = unitMs;
    tarvo::setPushSettings(s);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Row {
    const char* name;
    const char* settings;
    std::vector<double> toDown;
    std::vector<double> toUp;
    int missed = 0;  // events not seen within the wait's limit
};

// `at` is read after `seen` is known (the wait that sets it runs first).
void note(bool seen, const Clock::time_point& at, Clock::time_point start, std::vector<double>& list,
          Row& row) {
    if (seen) {
        list.push_back(ms(at - start));
    } else {
        ++row.missed;
    }
}

void print(const Row& row) {
    const auto stat = [](std::vector<double> v, bool max) {
        if (v.empty()) return -1.0;
        std::sort(v.begin(), v.end());
        return max ? v.back() : v[v.size() / 2];
    };
    std::printf("%-13s %-34s %9.0f %9.0f %9.0f %9.0f\n", row.name, row.settings, stat(row.toDown, false),
                stat(row.toDown, true), stat(row.toUp, false), stat(row.toUp, true));
    std::printf("summary event=%s to_offline_ms=%.0f to_online_ms=%.0f runs=%zu missed=%d\n", row.name,
                stat(row.toDown, true), stat(row.toUp, true), std::max(row.toDown.size(), row.toUp.size()),
                row.missed);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
    if (!enterPrivateNetwork()) {
        std::fprintf(stderr, "bench_recovery: needs a network namespace (root, or user namespaces)\n");
        return 2;
    }
    xmpp::HostWatch::setClockSource(&sleepingClocks);

    emulator::DeviceRegistry registry;
    emulator::PushServerOptions options;
    options.host = kAddress;
    emulator::PushServer server(registry, options);
    const std::string port = std::to_string(server.port());
    emulator::ResolverService resolver({std::string(kAddress) + ":" + port});
    resolver.start();
    emulator::DeviceRecord record;
    record.userId = "recovery-user";
    record.token = "0123456789abcdef0123456789abcdef";
    record.security = "c2Vzc2lvbi1zZWNyZXQtMTI=";
    record.deviceId = "device-1";
    record.appId = "2882303761517";
    record.appToken = "5601751712345";
    record.appVersion = "2.3.4";
    record.packageName = "com.example.app";
    record.model = "pc";
    registry.add(record);

    tarvo::PushSettings settings;
    settings.m_resolverHost = resolver.host();
    settings.m_pushServerHost = kAddress;
    settings.m_pushServerPort = port;
    settings.m_reconnectInitialDelay = 1;
    settings.m_reconnectMaxDelay = 1;
    tarvo::setPushSettings(settings);
    tarvo::ServerResolver::instance().reset();

    const tarvo::PushAppInfo app = testsupport::appOf(record);
    const tarvo::PushLoginInfo login = testsupport::loginOf(record, "bench");

    Host host;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&host);
    const auto loginAgain = [&] { client->login(app, login, tarvo::PushRegInfo()); };
    tune(2000, 1000, 100);
    loginAgain();
    Clock::time_point at;
    if (!host.waitUp(1, at)) {
        std::fprintf(stderr, "bench_recovery: the first login failed\n");
        return 1;
    }

    Row freeze{"freeze", "keep-alive 2 s, ping timeout 1 s", {}, {}};
    Row routeLoss{"route loss", "any", {}, {}};
    Row routeReturn{"route return", "pending delay 60 s", {}, {}};
    Row resume{"resume", "keep-alive 240 s, ping timeout 30 s", {}, {}};
    for (int i = 0; i < runs; ++i) {
        // A server that keeps the socket open and says nothing more. A stream
        // keeps the keep-alive and ping timeout in force when it connected, so
        // the frozen one is made anew under this phase's.
        tune(2000, 1000, 100);
        std::size_t downs = host.downs(), ups = host.ups();
        loginAgain();
        if (!host.waitUp(ups + 1, at)) ++freeze.missed;
        ups = host.ups();
        auto start = Clock::now();
        server.trigger(record.userId, emulator::Fault::Freeze);
        note(host.waitDown(downs + 1, at), at, start, freeze.toDown, freeze);
        loginAgain();
        note(host.waitUp(ups + 1, at), at, start, freeze.toUp, freeze);

        // The stream's address goes away; the host logs in again while it is
        // gone, with a delay no one would wait out; the address comes back.
        tune(240000, 30000, 60000);
        downs = host.downs();
        ups = host.ups();
        start = Clock::now();
        run(std::string("ip addr del ") + kAddress + "/24 dev lo");
        note(host.waitDown(downs + 1, at), at, start, routeLoss.toDown, routeLoss);
        loginAgain();
        std::this_thread::sleep_for(300ms);  // the login waits for its delay, without a route
        start = Clock::now();
        run(std::string("ip addr add ") + kAddress + "/24 dev lo");
        note(host.waitUp(ups + 1, at), at, start, routeReturn.toUp, routeReturn);

        // The host sleeps; meanwhile the server went silent. At the wake-up
        // the stream is probed, found dead and made anew.
        tune(240000, 30000, 100);
        downs = host.downs();
        ups = host.ups();
        server.trigger(record.userId, emulator::Fault::Freeze);
        start = Clock::now();
        s_sleptNs += std::int64_t(3600) * 1000000000;
        xmpp::HostWatch::checkClocksNow();
        note(host.waitDown(downs + 1, at), at, start, resume.toDown, resume);
        loginAgain();
        note(host.waitUp(ups + 1, at), at, start, resume.toUp, resume);
    }

    std::printf("%-13s %-34s %9s %9s %9s %9s\n", "event", "settings", "off med", "off max", "on med",
                "on max");
    std::printf("%-13s %-34s %9s %9s %9s %9s\n", "", "", "(ms)", "(ms)", "(ms)", "(ms)");
    for (const Row* row : {&freeze, &routeLoss, &routeReturn, &resume}) print(*row);
    if (std::getenv("BENCH_RECOVERY_EACH")) {
        for (const Row* row : {&freeze, &routeLoss, &routeReturn, &resume}) {
            std::printf("%s:", row->name);
            for (double v : row->toDown) std::printf(" off %.0f", v);
            for (double v : row->toUp) std::printf(" on %.0f", v);
            std::printf("\n");
        }
    }

    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
    server.stop();
    resolver.stop();
    return 0;
}
