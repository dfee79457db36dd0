// Soak: one client against the in-process emulator for a long run. Messages
// mode pushes N messages through random server kicks and host reconnects
// (seeded) and accounts for every one; cycles mode logs in and out many times
// and samples the client's memory. The client runs in a child process (see
// soak_host.h) so that its RSS is its own.
//   bench_soak [--mode=messages|cycles] [--messages=100000] [--cycles=10000]
//              [--seed=1] [--kick-every=1000] [--reconnect-every=1000]
//              [--store=FILE] [--kill-host-every=N] [--redeliver=new-id|by-id]
// The host process is this program again (--host-role), started with
// posix_spawn so that a killed one can be started anew.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

#include "soak_driver.h"
#include "soak_host.h"

namespace {

bool parse(int argc, char** argv, soak::Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
        char* end = nullptr;
        const long long number = std::strtoll(value.c_str(), &end, 10);
        const bool numeric = !value.empty() && end && *end == '\0' && number >= 0;
        if (name == "--mode" && (value == "messages" || value == "cycles")) {
            o.cycles = value == "cycles";
        } else if (name == "--messages" && numeric) {
            o.messages = static_cast<int>(number);
        } else if (name == "--cycles" && numeric) {
            o.cycleCount = static_cast<int>(number);
        } else if (name == "--seed" && numeric) {
            o.seed = static_cast<std::uint64_t>(number);
        } else if (name == "--kick-every" && numeric && number > 0) {
            o.kickEvery = static_cast<int>(number);
        } else if (name == "--reconnect-every" && numeric && number > 0) {
            o.reconnectEvery = static_cast<int>(number);
        } else if (name == "--window" && numeric && number > 0) {
            o.window = static_cast<int>(number);
        } else if (name == "--store" && !value.empty() && value.find(' ') == std::string::npos) {
            o.store = value;
        } else if (name == "--kill-host-every" && numeric) {
            o.killHostEvery = static_cast<int>(number);
        } else if (name == "--redeliver" && (value == "new-id" || value == "by-id")) {
            o.redeliverById = value == "by-id";
        } else {
            std::fprintf(stderr, "bench_soak: unknown or bad option %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

namespace soak {

namespace {

// The ways kick() can end a stream, each with the name used in the printed counts and in the stall
// text. kick() picks an entry by a random number modulo the table's size, so adding or reordering
// entries changes what a given seed does.
const std::pair<emulator::Fault, const char*> kKicks[] = {
    {emulator::Fault::Conflict, "conflict"},
    {emulator::Fault::StreamError, "stream-error"},
    {emulator::Fault::MultiLoginWarning, "multi-login"},
    {emulator::Fault::Garbage, "garbage"},
    {emulator::Fault::Close, "close"},
    {emulator::Fault::CloseMidStanza, "close-mid-stanza"},
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Driver::Driver(const Options& options, LineWriter& toHost, HostEvents& events, pid_t host, Spawn spawn)
    : m_options(options),
      m_toHost(toHost),
      m_events(events),
      m_host(host),
      m_spawn(std::move(spawn)),
      m_random(options.seed),
      m_user(device().userId) {}

bool Driver::start(bool registerApp) {
    m_registry.add(device());
    // The driver writes again what went unacknowledged, itself (the push
    // server's own writing again is off).
    m_server = std::make_unique<emulator::PushServer>(m_registry);
    m_resolver.start();
    m_resolver.setPushServers({"127.0.0.1:" + std::to_string(m_server->port())});
    if (!startHost()) return false;
    if (!registerApp) return true;
    if (!login()) return false;
    m_toHost.write("register");
    const std::optional<int> registered = m_events.registerApp();
    if (!registered || *registered != 0) {
        std::fprintf(stderr, "bench_soak: application registration failed\n");
        return false;
    }
    m_messageAcked.assign(static_cast<std::size_t>(m_options.messages), 0);
    m_messageIds.assign(static_cast<std::size_t>(m_options.messages), std::string());
    return true;
}

bool Driver::startHost() {
    m_toHost.write("settings " + m_resolver.host() + " " + std::to_string(m_server->port()) +
                   (m_options.store.empty() ? "" : " " + m_options.store));
    if (!m_events.ready()) {
        std::fprintf(stderr, "bench_soak: the host process did not start\n");
        return false;
    }
    return true;
}

void Driver::killHost() {
    const int old = m_connection;
    m_live = false;
    // What the stream carried is at risk now: the host may die before or
    // after it handles a message, or between the two.
    for (std::size_t index : m_onConnection) m_deliveries[index].live = false;
    ::kill(m_host, SIGKILL);
    ::waitpid(m_host, nullptr, 0);
    ++m_hostKills;
    int commands = -1, events = -1;
    m_host = m_spawn(commands, events);
    if (m_host < 0) {
        m_stalled = true;
        m_stallWhy = "the host process could not be started again";
        return;
    }
    m_toHost.reset(commands);
    m_events.restart(events);
    endConnection(old, true);
    if (!startHost()) {
        m_stalled = true;
        m_stallWhy = "the host process started again did not answer";
        return;
    }
    std::string regId, regSecret;
    m_server->readDevice(m_user, [&](const emulator::DeviceState& d) {
        regId = d.regId;
        regSecret = d.regSecret;
    });
    m_toHost.write("reg " + regId + " " + regSecret);
    login();
}

bool Driver::login() {
    // The count is read before the command goes out, so a report that arrives at once is still
    // number before + 1 and cannot be mistaken for an older one. logout() and kick() do the same.
    const std::size_t before = m_events.connections();
    m_toHost.write("login");
    const std::optional<Report> report = m_events.connection(before + 1);
    // A missing report and a report of a failed login both stall the run, which ends the loop in
    // runMessages().
    if (!report || report->connected != 1) {
        m_stalled = true;
        m_stallWhy = report ? "login reported " + std::to_string(report->result) : "no login report";
        return false;
    }
    const auto record = m_server->lastConnectionOf(m_user);
    m_connection = record ? record->id : 0;
    m_live = true;
    return true;
}

// Leaves m_connection and m_live as they are, so the caller can still pass the old id to
// endConnection(). A failure does not set m_stalled here; reconnect() does that itself, and
// runCycles() notices the unfinished count.
bool Driver::logout() {
    const std::size_t before = m_events.connections();
    m_toHost.write("logout");
    const std::optional<Report> report = m_events.connection(before + 1);
    return report && report->connected == 0;
}

bool Driver::write(int k, bool live) {
    std::string& firstId = m_messageIds[static_cast<std::size_t>(k)];
    const emulator::SendReport report =
        m_server->sendMessage(emulator::DeliveryTarget::user(m_user), "soak-" + std::to_string(k),
                              std::string(), 0, 0, true, m_options.redeliverById ? firstId : std::string());
    if (report.userIds.empty()) return false;
    if (firstId.empty()) firstId = report.messageId;
    m_idToMessage[report.messageId] = k;
    m_deliveries.push_back(Delivery{report.messageId, k, m_connection, live});
    m_onConnection.push_back(m_deliveries.size() - 1);
    return true;
}

void Driver::refreshAcks() {
    // Read in place: the device's histories hold every message of the run.
    // The device keeps its newest acknowledgements only: the new ones are
    // the last (count read so far) of them. Read often enough (at every flow
    // control step) that none falls out of the history unread.
    m_server->readDevice(m_user, [&](const emulator::DeviceState& state) {
        const std::uint64_t fresh = state.ackedCount - m_ackedCountRead;
        if (fresh > state.acked.size()) {
            std::fprintf(stderr, "bench_soak: %llu acknowledgements fell out of the device's history\n",
                         static_cast<unsigned long long>(fresh - state.acked.size()));
        }
        const std::size_t from = state.acked.size() - std::min<std::size_t>(fresh, state.acked.size());
        for (std::size_t i = from; i < state.acked.size(); ++i) {
            const std::string& id = state.acked[i];
            m_acked.insert(id);
            auto it = m_idToMessage.find(id);
            if (it != m_idToMessage.end()) m_messageAcked[static_cast<std::size_t>(it->second)] = 1;
        }
        m_ackedCountRead = state.ackedCount;
    });
}

void Driver::endConnection(int id, bool hostGone) {
    auto end = Clock::now() + 5s;
    for (;;) {
        bool closed = true;
        m_server->readConnection(id, [&](const emulator::ConnectionRecord& r) { closed = r.closed; });
        if (closed || Clock::now() > end) break;
        std::this_thread::sleep_for(2ms);
    }
    // The server counts a stream as ended once it has said so; it still reads
    // what the client wrote before its own end (the acknowledgements of what
    // the host was given), so those are waited for, within a bound.
    end = Clock::now() + (hostGone ? 0s : 3s);
    for (;;) {
        refreshAcks();
        bool pending = false;
        for (std::size_t index : m_onConnection) {
            const Delivery& d = m_deliveries[index];
            if (m_events.seen(d.id) > 0 && !m_acked.count(d.id)) pending = true;
        }
        if (!pending || Clock::now() > end) break;
        std::this_thread::sleep_for(5ms);
    }
    for (std::size_t index : m_onConnection) {
        const int k = m_deliveries[index].message;
        if (!m_messageAcked[static_cast<std::size_t>(k)] &&
            std::find(m_redeliver.begin(), m_redeliver.end(), k) == m_redeliver.end())
            m_redeliver.push_back(k);
    }
    m_onConnection.clear();
    m_firstUnseen = 0;
    m_firstUnacked = 0;
}

// Until the host has seen every message written on the current stream.
bool Driver::quiesce() {
    const bool done = m_events.waitUntil(
        [&] {
            // m_firstUnseen moves only forward, so the many calls of this predicate do not rescan
            // the whole list. waitUntil() calls it with its mutex released, which it needs because
            // seen() takes the same mutex.
            while (m_firstUnseen < m_onConnection.size() &&
                   m_events.seen(m_deliveries[m_onConnection[m_firstUnseen]].id) > 0)
                ++m_firstUnseen;
            return m_firstUnseen == m_onConnection.size();
        },
        10s);
    // Keeps the first stall reason when several waits fail one after another.
    if (!done && !m_stalled) {
        m_stalled = true;
        m_stallWhy = "a message written on a live stream did not arrive within 10 s";
    }
    return done;
}

void Driver::flowControl() {
    refreshAcks();
    const std::size_t window = static_cast<std::size_t>(m_options.window);
    const bool ok = m_events.waitUntil(
        [&] {
            while (m_firstUnseen < m_onConnection.size() &&
                   m_events.seen(m_deliveries[m_onConnection[m_firstUnseen]].id) > 0)
                ++m_firstUnseen;
            if (m_onConnection.size() - m_firstUnseen > window) return false;
            // The server's reading of the acknowledgements may lag behind
            // the host: held to the window too, so that the device's
            // history of them never drops one unread.
            refreshAcks();
            while (m_firstUnacked < m_onConnection.size() &&
                   m_acked.count(m_deliveries[m_onConnection[m_firstUnacked]].id))
                ++m_firstUnacked;
            return m_onConnection.size() - m_firstUnacked <= window;
        },
        10s);
    if (!ok && !m_stalled) {
        m_stalled = true;
        m_stallWhy = "the host stopped taking messages on a live stream";
    }
}

// Ends the stream from the server's side, writes up to three messages into the closing stream,
// waits for the host's loss report, settles the old stream and logs in again. If the server cannot
// trigger the fault, nothing is changed.
void Driver::kick() {
    const auto& kick = kKicks[m_random() % (sizeof kKicks / sizeof kKicks[0])];
    const std::size_t before = m_events.connections();
    const int old = m_connection;
    if (!m_server->trigger(m_user, kick.first)) return;
    // Cleared before the racing writes; they also pass live = false, so the accounting does not
    // count them as lost if they vanish.
    m_live = false;
    ++m_kicks[kick.second];
    // A few messages race the kick; they are at risk and go again if lost.
    for (int racing = static_cast<int>(m_random() % 4); racing > 0; --racing) {
        int k;
        if (!m_redeliver.empty()) {
            k = m_redeliver.front();
            m_redeliver.pop_front();
        } else if (m_next < m_options.messages) {
            k = m_next++;
        } else {
            break;
        }
        // The number was already taken from m_next or the queue, so a refused write has to put it
        // back or the message would never be sent.
        if (!write(k, false)) m_redeliver.push_front(k);
    }
    const std::optional<Report> lost = m_events.connection(before + 1);
    if (!lost || lost->connected != 0) {
        m_stalled = true;
        m_stallWhy = std::string("no loss report after the kick ") + kick.second;
        return;
    }
    // The old stream is settled before the new login, so messages that died in the race are queued
    // before normal writing resumes.
    endConnection(old);
    login();
}

// Replaces the stream from the host's side, by logout and login or by a second login, with even
// odds. Waiting for quiet first means no live message is in flight when the stream goes, so one
// that is missing afterwards is a real loss.
void Driver::reconnect() {
    quiesce();
    // login() overwrites m_connection, so the id of the old stream is saved first.
    const int old = m_connection;
    m_live = false;
    if (m_random() % 2 == 0) {
        ++m_reconnects["logout-login"];
        if (!logout()) {
            m_stalled = true;
            m_stallWhy = "no report of the host's logout";
            return;
        }
        endConnection(old);
        login();
    } else {
        // A login while logged in replaces the stream without a report.
        ++m_reconnects["login-again"];
        if (!login()) return;
        // Nothing was written since the quiet point: what the list holds
        // belongs to the replaced stream.
        endConnection(old);
    }
}

// The kernel keeps the peak itself, so occasional samples do not miss a spike between them. The
// process must still be running, so the final sample is taken before quitHost().
void Driver::sampleRss() {
    const Rss rss = readRss(m_host);
    if (rss.peakKb > m_peakClientKb) m_peakClientKb = rss.peakKb;
}

void Driver::quitHost() {
    m_toHost.write("quit");
    // The host answers "quit" only after it has destroyed its client, so the count covers the
    // teardown too. It is -1 if no farewell arrives in time.
    const long diagnostics = m_events.farewell();
    std::printf("host diagnostic lines: %ld\n", diagnostics);
}

int Driver::runMessages() {
    const auto t0 = Clock::now();
    if (!start(true)) return 2;
    const std::uint64_t scale = 1000000;
    const std::uint64_t kickAt = scale / static_cast<std::uint64_t>(m_options.kickEvery);
    const std::uint64_t reconnectAt = kickAt + scale / static_cast<std::uint64_t>(m_options.reconnectEvery);
    const std::uint64_t killAt =
        reconnectAt +
        (m_options.killHostEvery > 0 ? scale / static_cast<std::uint64_t>(m_options.killHostEvery) : 0);
    int misses = 0;
    while (!m_stalled && (m_next < m_options.messages || !m_redeliver.empty())) {
        const std::uint64_t roll = m_random() % scale;
        if (roll < kickAt) {
            kick();
            continue;
        }
        if (roll < reconnectAt) {
            reconnect();
            continue;
        }
        if (roll < killAt) {
            killHost();
            continue;
        }
        int k;
        if (!m_redeliver.empty()) {
            k = m_redeliver.front();
            m_redeliver.pop_front();
        } else {
            k = m_next++;
        }
        if (!write(k, m_live)) {
            m_redeliver.push_front(k);
            if (++misses > 1000) {
                m_stalled = true;
                m_stallWhy = "the server has no stream to the device";
            }
            std::this_thread::sleep_for(1ms);
            continue;
        }
        misses = 0;
        if (m_onConnection.size() % 64 == 0) flowControl();
        if (m_deliveries.size() % 10000 == 0) {
            sampleRss();
            std::fprintf(stderr, "bench_soak: %zu written, %d of %d sent once, %.0f s\n", m_deliveries.size(),
                         m_next, m_options.messages, seconds(Clock::now() - t0));
        }
    }
    const bool finished = finishMessages();
    const double elapsed = seconds(Clock::now() - t0);

    // The accounting.
    std::vector<char> seenMessage(static_cast<std::size_t>(m_options.messages), 0);
    std::size_t lost = 0, unacknowledged = 0, live = 0, atRisk = 0, atRiskArrived = 0;
    for (const Delivery& d : m_deliveries) {
        const bool seen = m_events.seen(d.id) > 0;
        if (seen) seenMessage[static_cast<std::size_t>(d.message)] = 1;
        if (d.live) {
            ++live;
            if (!seen) ++lost;
            if (seen && !m_acked.count(d.id)) ++unacknowledged;
        } else {
            ++atRisk;
            atRiskArrived += seen;
        }
    }
    std::size_t delivered = 0, acknowledged = 0;
    for (std::size_t k = 0; k < seenMessage.size(); ++k) {
        delivered += seenMessage[k];
        acknowledged += m_messageAcked[k];
    }
    const std::size_t events = m_events.messageEvents();
    const std::size_t duplicates = events - delivered;
    const std::size_t never = static_cast<std::size_t>(m_options.messages) - delivered;
    std::map<int, int> losses;
    for (const Report& r : m_events.allConnections())
        if (r.connected == 0) ++losses[r.result];

    std::printf("mode:                  messages (seed %llu, kick every ~%d, reconnect every ~%d)\n",
                static_cast<unsigned long long>(m_options.seed), m_options.kickEvery,
                m_options.reconnectEvery);
    std::printf("messages:              %d\n", m_options.messages);
    std::printf("written by the server: %zu (live stream %zu, racing a kick %zu of which arrived %zu)\n",
                m_deliveries.size(), live, atRisk, atRiskArrived);
    std::printf("delivered:             %zu\n", delivered);
    std::printf("acknowledged:          %zu\n", acknowledged);
    std::printf(
        "duplicates:            %zu (in one host process %zu, across a host kill %zu of which %zu "
        "the killed host's last)\n",
        duplicates, m_events.repeatsInOneHost(), m_events.repeatsAcrossHosts(),
        m_events.repeatsOfInterruptedCallbacks());
    std::printf("lost:                  %zu (written on a live stream, never passed to the host)\n", lost);
    std::printf("unacknowledged:        %zu (passed to the host on a live stream, no ack at the server)\n",
                unacknowledged);
    std::printf("never delivered:       %zu\n", never);
    std::printf("kicks:                ");
    for (const auto& k : m_kicks) std::printf(" %s %d", k.first.c_str(), k.second);
    std::printf("\nhost reconnects:      ");
    for (const auto& r : m_reconnects) std::printf(" %s %d", r.first.c_str(), r.second);
    std::printf("\nloss reports:         ");
    for (const auto& l : losses) std::printf(" result %d x%d", l.first, l.second);
    std::printf("\nhost kills:            %d (store: %s, unacknowledged written again %s)\n", m_hostKills,
                m_options.store.empty() ? "none" : m_options.store.c_str(),
                m_options.redeliverById ? "under their own id" : "as new messages");
    std::printf("client peak RSS:       %ld kB\n", m_peakClientKb);
    std::printf("elapsed:               %.1f s (%.0f messages/s)\n", elapsed, m_deliveries.size() / elapsed);
    if (m_stalled) std::printf("stalled:               %s\n", m_stallWhy.c_str());
    // Without a store, a killed host's messages whose acknowledgements had
    // not left it come again: those are counted apart. With one, an id is
    // handled once its callback returned, so only the message whose
    // callback a kill interrupted may come again; every other duplicate
    // fails.
    const std::size_t excused =
        m_options.store.empty() ? m_events.repeatsAcrossHosts() : m_events.repeatsOfInterruptedCallbacks();
    const std::size_t outsideKills = duplicates - excused;
    if (m_hostKills > 0)
        std::printf("verdict counts:        duplicates other than %s: %zu\n",
                    m_options.store.empty() ? "across a host kill" : "of an interrupted callback",
                    outsideKills);
    return finished && !m_stalled && lost == 0 && unacknowledged == 0 && never == 0 && outsideKills == 0 ? 0
                                                                                                         : 1;
}

// Drains the last stream, logs the host out and makes it quit. False when messages failed to
// arrive or the logout was not reported.
bool Driver::finishMessages() {
    bool ok = quiesce();
    // Every message the host was given has its acknowledgement in flight.
    const auto end = Clock::now() + 10s;
    for (;;) {
        refreshAcks();
        bool all = true;
        for (std::size_t index : m_onConnection) {
            const Delivery& d = m_deliveries[index];
            // A message the host never saw does not hold this wait; it shows up as lost in the
            // accounting.
            if (m_events.seen(d.id) > 0 && !m_acked.count(d.id)) all = false;
        }
        if (all || Clock::now() > end) break;
        std::this_thread::sleep_for(10ms);
    }
    sampleRss();
    const int last = m_connection;
    // logout() stands first so that it runs even when quiesce() has failed.
    ok = logout() && ok;
    endConnection(last);
    // endConnection() may have queued messages again, but nothing is sent after this point.
    m_redeliver.clear();
    quitHost();
    return ok;
}

// Repeats login and logout and judges the growth of the host's resident memory. Returns 0 when all
// cycles ran and the growth is within the limit, 1 when not, and 2 when the setup failed.
int Driver::runCycles() {
    const auto t0 = Clock::now();
    if (!start(false)) return 2;
    std::vector<std::pair<int, long>> samples;
    samples.emplace_back(0, readRss(m_host).rssKb);
    int done = 0;
    for (; done < m_options.cycleCount; ++done) {
        // A failed step leaves the loop before `done` is raised, so the final comparison with
        // cycleCount fails.
        if (!login() || !logout()) break;
        if ((done + 1) % m_options.sampleEvery == 0) samples.emplace_back(done + 1, readRss(m_host).rssKb);
    }
    sampleRss();
    quitHost();
    const double elapsed = seconds(Clock::now() - t0);
    std::printf("mode:                  cycles (login, connected, logout, loss report)\n");
    std::printf("cycles:                %d of %d\n", done, m_options.cycleCount);
    std::printf("client RSS by cycle:  ");
    for (const auto& s : samples) std::printf(" %d:%ld", s.first, s.second);
    std::printf(" (kB)\n");
    // The first thousand cycles warm the allocator, caches and the resolver
    // list; after that the memory must stay where it is.
    const long base = samples.size() > 1 ? samples[1].second : samples[0].second;
    const long growth = samples.back().second - base;
    // Five percent of the base, but at least 1024 kB: a base of 40000 kB allows 2000 kB, while one
    // of 10000 kB would give 500 and gets 1024.
    const long allowed = std::max(1024L, base / 20);
    std::printf("growth after warm-up:  %ld kB (allowed %ld kB)\n", growth, allowed);
#if defined(__SANITIZE_ADDRESS__)
    std::printf(
        "note:                  AddressSanitizer holds freed memory in its quarantine; run with\n"
        "                       ASAN_OPTIONS=quarantine_size_mb=0 for a figure of the client's own\n");
#endif
    std::printf("client peak RSS:       %ld kB\n", m_peakClientKb);
    std::printf("elapsed:               %.1f s (%.2f ms per cycle)\n", elapsed,
                done ? 1000.0 * elapsed / done : 0.0);
    if (m_stalled) std::printf("stalled:               %s\n", m_stallWhy.c_str());
    return done == m_options.cycleCount && growth <= allowed ? 0 : 1;
}

}  // namespace soak

namespace {

// Starts this program as a host process (--host-role) reading commands on
// its standard input and writing events on its standard output.
pid_t spawnHost(int& commandFd, int& eventFd) {
    int commands[2];
    int events[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(events, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commands[0], 0);
    posix_spawn_file_actions_adddup2(&actions, events[1], 1);
    char self[] = "/proc/self/exe";
    char role[] = "--host-role";
    char* argv[] = {self, role, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    ::close(events[1]);
    commandFd = commands[1];
    eventFd = events[0];
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--host-role") return soak::runHost(0, 1);
    soak::Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: bench_soak [--mode=messages|cycles] [--messages=N] [--cycles=N] [--seed=S]\n"
                     "                  [--kick-every=N] [--reconnect-every=N] [--window=N]\n"
                     "                  [--store=FILE] [--kill-host-every=N] [--redeliver=new-id|by-id]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    int commandFd = -1, eventFd = -1;
    const pid_t first = spawnHost(commandFd, eventFd);
    if (first < 0) return 2;

    int result;
    pid_t host = first;
    {
        soak::LineWriter toHost(commandFd);
        soak::HostEvents fromHost(eventFd);
        soak::Driver driver(options, toHost, fromHost, first, [&](int& c, int& e) {
            host = spawnHost(c, e);
            return host;
        });
        result = options.cycles ? driver.runCycles() : driver.runMessages();
        ::close(toHost.fd());  // a host still waiting for commands ends
        fromHost.join();
    }
    int status = 0;
    ::waitpid(host, &status, 0);
    const int hostExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("host exit status:      %d\n", hostExit);
    std::printf("driver peak RSS:       %ld kB (emulator and bookkeeping)\n",
                soak::readRss(::getpid()).peakKb);
    std::printf("verdict:               %s\n", result == 0 && hostExit == 0 ? "PASS" : "FAIL");
    return result != 0 ? result : hostExit != 0 ? 1 : 0;
}
