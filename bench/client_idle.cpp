// Idle cost of the whole client: a logged-in client with no traffic, in its
// own process, against an empty host process (the same program doing
// nothing) and an idle libmosquitto subscriber. Over the window: resident
// anonymous memory above the empty process, CPU time, and wakeups (context
// switches) of all its threads but the main one, threads that ended in the
// window included (each child reports its own getrusage and process CPU
// clock when asked). The three run side by side in one window.
//   bench_client_idle [--seconds=60] [--quick] [--mqtt-port=P]
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mqtt_peer.h"
#include "process_figures.h"
#include "whole_client.h"

namespace {

using namespace bench;

// --------------------------------------------------------------- children

// Says "ready" on standard output, then waits for the parent to close the
// child's standard input; to each "s" it reads meanwhile it answers with the
// CPU time (ns) and the voluntary and involuntary context switches of every
// thread but this main one, ended threads included, on one line. The main
// thread's own answering is left out, so it costs every child alike nothing.
int idleUntilReleased() {
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
        if (c != 's') continue;
        const OtherThreads o = otherThreads();
        std::printf("%lld %ld %ld\n", o.cpuNs, o.voluntary, o.involuntary);
        std::fflush(stdout);
    }
    return 0;
}

// A host as an application writes it: settings, one client, login, idle.
int tarvoChild(const Options& o) {
    tarvo::PushSettings settings;  // built-in timers: the 240 s keep-alive
    settings.m_resolverHost = o.text("resolver");
    settings.m_pushServerHost = "127.0.0.1";
    settings.m_pushServerPort = o.text("push-port");
    tarvo::setPushSettings(settings);
    BenchHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&handler);
    tarvo::PushLoginInfo login;
    login.m_userId = o.text("user");
    login.m_token = o.text("token");
    login.m_security = o.text("security");
    login.m_resource = o.text("resource");
    client->login(Services::app("bench-idle"), login, tarvo::PushRegInfo());
    if (!handler.waitFor([&] { return handler.m_connected == 1; })) {
        std::fprintf(stderr, "idle client: login failed\n");
        return 1;
    }
    const int rc = idleUntilReleased();
    client->setHandler(nullptr);
    client->logout();
    tarvo::destroyPushClient(&client);
    return rc;
}

// The inner block ends the subscriber's life before mosquitto_lib_cleanup() runs. The result stays
// 1 unless both start and subscription succeed, and in that case "ready" is never written.
int mosquittoChild(const Options& o) {
    mosquitto_lib_init();
    int rc = 1;
    {
        // The 240 s keep-alive equals the tarvo client's ping interval, so neither side wakes more
        // often by configuration.
        MqttClient subscriber("bench-idle-sub", static_cast<int>(o.number("mqtt-port", 1883)), 240);
        if (subscriber.start() && subscriber.subscribe("bench/idle", 1)) rc = idleUntilReleased();
    }
    mosquitto_lib_cleanup();
    return rc;
}

// ----------------------------------------------------------------- parent

struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input (closed to release it)
    int out = -1;  // its standard output ("ready")
};

// Starts this same binary again with `args` as its argument vector, args[0] being the program
// name. Executing afresh gives each child a clean address space, so their memory figures can be
// compared.
Child spawn(const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    // O_CLOEXEC keeps a later child from inheriting the write end of an earlier child's input
    // pipe. Otherwise closing c.in would not give the earlier child its end of file. The copies
    // that dup2 makes on 0 and 1 do not carry the flag and survive the exec.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) std::exit(1);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        // execv wants an array of pointers that ends in null. The pointers refer to the strings in
        // `args`, which live until the new program replaces this one.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    c.in = toChild[1];
    c.out = fromChild[0];
    return c;
}

bool ready(const Child& c) {
    char line[16] = {0};
    std::size_t got = 0;
    while (got < 6) {
        // A pipe may hand over the line in pieces, so the loop asks just for what is missing:
        // after 4 bytes it asks for 2 more. The read has no time limit; a child that dies gives 0
        // and so false.
        const ssize_t n = ::read(c.out, line + got, 6 - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return std::strncmp(line, "ready\n", 6) == 0;
}

// What /proc says about a process: memory in kB, CPU in ns, context switches.
struct Snapshot {
    // The memory fields and the thread count are levels at one moment, while CPU time and switches
    // are running totals that mean something only as the difference of two snapshots.
    long rssAnonKb = 0, rssKb = 0;
    long long cpuNs = 0;
    long voluntary = 0, involuntary = 0;
    int threads = 0;
};

long fieldKb(const std::string& status, const char* name) {
    const auto at = status.find(name);
    // atol skips the blanks after the name and stops at the unit, so "RssAnon:   1234 kB" gives
    // 1234. A missing field gives 0. The same parsing serves for the plain counters.
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(name));
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    // A file that cannot be opened, such as that of a thread that has just ended, yields an empty
    // string, which the callers' number parsing turns into 0.
    s << in.rdbuf();
    return s.str();
}

// Memory and threads from /proc; CPU and switches as the child reports them.
Snapshot snapshot(const Child& c) {
    Snapshot s;
    const std::string status = slurp("/proc/" + std::to_string(c.pid) + "/status");
    s.rssAnonKb = fieldKb(status, "RssAnon:");
    s.rssKb = fieldKb(status, "VmRSS:");
    s.threads = static_cast<int>(fieldKb(status, "Threads:"));
    if (::write(c.in, "s", 1) != 1) return s;
    std::string line;
    char ch;
    while (::read(c.out, &ch, 1) == 1 && ch != '\n') line += ch;
    std::sscanf(line.c_str(), "%lld %ld %ld", &s.cpuNs, &s.voluntary, &s.involuntary);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options(argc, argv);
    const std::string role = options.text("child");
    if (role == "empty") return idleUntilReleased();
    if (role == "tarvo") return tarvoChild(options);
    if (role == "mosquitto") return mosquittoChild(options);

    const long seconds = options.number("seconds", options.has("quick") ? 5 : 60);
    Broker broker(options);
    Services services;
    Session session("bench-idle");
    if (!session.start(false)) return 1;
    session.disconnect();
    const auto settings = tarvo::pushSettings();

    Child empty = spawn({"bench_client_idle", "--child=empty"});
    Child ours = spawn({"bench_client_idle", "--child=tarvo", "--resolver=" + settings.m_resolverHost,
                        "--push-port=" + std::to_string(services.push().port()),
                        "--user=" + session.login.m_userId, "--token=" + session.login.m_token,
                        "--security=" + session.login.m_security, "--resource=" + session.login.m_resource});
    Child peer =
        spawn({"bench_client_idle", "--child=mosquitto", "--mqtt-port=" + std::to_string(broker.port())});
    if (!ready(empty) || !ready(ours) || !ready(peer)) {
        std::fprintf(stderr, "a child did not start\n");
        return 1;
    }
    // Let the login's last completions settle before the window opens.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto pingsNow = [&] {
        auto c = services.push().lastConnectionOf(session.login.m_userId);
        return c ? c->pings : -1;
    };
    const int pingsBefore = pingsNow();
    const Snapshot e0 = snapshot(empty), o0 = snapshot(ours), p0 = snapshot(peer);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Snapshot e1 = snapshot(empty), o1 = snapshot(ours), p1 = snapshot(peer);
    const int pingsAfter = pingsNow();
    for (Child* c : {&empty, &ours, &peer}) {
        ::close(c->in);
        ::waitpid(c->pid, nullptr, 0);
    }

    // The process and thread clocks are sampled apart, so a process with no
    // thread besides its main one can show a few hundred ns below 0.
    auto row = [&](const char* who, const Snapshot& a, const Snapshot& b) {
        std::printf("| %s | %ld | %ld | %ld | %.3f | %ld | %ld | %d |\n", who, b.rssAnonKb,
                    b.rssAnonKb - e1.rssAnonKb, b.rssKb - e1.rssKb, std::max(0.0, (b.cpuNs - a.cpuNs) / 1e6),
                    b.voluntary - a.voluntary, b.involuntary - a.involuntary, b.threads);
    };
    std::printf("### Idle\n\n");
    std::printf(
        "Machine: %s. One window of %ld s, the three processes side by side; each child is this "
        "program (same binary, same libraries). Memory from /proc/PID/status at the end of the window; "
        "CPU (CLOCK_PROCESS_CPUTIME_ID) and context switches (getrusage RUSAGE_SELF) of all threads of "
        "the process but its main one (which only answers the bench), threads that ended in the window "
        "included, each child reporting its own at the window's ends. "
        "Keep-alive: tarvo's built-in 240 s ping, mosquitto keepalive 240 s. Pings the push server saw "
        "in the window: %d.\n\n",
        machine().c_str(), seconds, pingsAfter - pingsBefore);
    std::printf(
        "| process | RssAnon kB | anon kB above empty | RSS kB above empty | CPU ms | voluntary switches "
        "(wakeups) | involuntary | threads |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
    row("empty host process", e0, e1);
    row("tarvo client, logged in", o0, o1);
    row("libmosquitto subscriber, loop thread", p0, p1);
    std::printf("\n");
    return 0;
}
