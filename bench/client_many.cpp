// Many clients in one process: N tarvo clients logged in at once against a
// multi-connection feeder in a helper process, beside N libmosquitto clients
// against a mosquitto broker; memory per client, threads, time to log all in,
// aggregate receive rate, CPU per message and idle wakeups. --stall shows the
// longest delivery gap of one client while another logs in against a
// resolver that accepts and never answers. --herd restarts the emulator's
// push server under N logged-in clients and measures the reconnect storm
// (peak accepts per 100 ms, time until all are logged in again) per jitter.
// Each measurement is a fresh process (this program again).
//   bench_client_many [--quick] [--clients=1,10,100,1000,5000] [--io-threads=1,4]
//                     [--messages=40000] [--size=2048] [--idle-seconds=5] [--feeder-threads=4]
//                     [--feeder-cpus=LIST]
//                     [--mqtt-port=P] [--no-mqtt] [--stall | --no-stall] [--http-timeout-ms=10000]
//   bench_client_many --herd [--clients=5000] [--io-threads=4] [--jitter=0,20] [--runs=3]
//                     [--outage-ms=1500]
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_channel.h"
#include "herd_server.h"
#include "http/server_resolver.h"
#include "many_feeder.h"
#include "mqtt_peer.h"
#include "process_figures.h"
#include "whole_client.h"

namespace {

using namespace bench;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Messages the mosquitto publisher may be ahead of all subscribers together.
const long kWindow = 1000;
// Descriptors a run needs beside one per client (libraries, pipes, the broker's).
const long kSpareDescriptors = 256;

// ---------------------------------------------------------------- counting

// Counts logins and deliveries of all clients of a run and wakes the waiting
// main thread when a count reaches its target (never per event).
class Tally {
public:
    // Has to be called before the first login, because the counting calls compare with the targets
    // as events arrive. The counts themselves are not reset. A delivery target of 0 is never met
    // by the increment, so deliveries then wake nobody.
    void arm(long connectedTarget, long deliveredTarget) {
        m_connectedTarget = connectedTarget;
        m_deliveredTarget = deliveredTarget;
    }
    void connectedOne() {
        // The incremented value is compared for equality, so exactly one of the calling threads
        // sees the target and wakes the waiter, however many report at the same time.
        if (++m_connected == m_connectedTarget) wake();
    }
    void lostOne() { ++m_lost; }
    void deliveredOne() {
        if (++m_delivered == m_deliveredTarget) wake();
    }
    bool waitConnected(std::chrono::milliseconds limit) {
        return waitUntil([&] { return m_connected.load() >= m_connectedTarget; }, limit);
    }
    bool waitDelivered(std::chrono::milliseconds limit) {
        return waitUntil([&] { return m_delivered.load() >= m_deliveredTarget; }, limit);
    }
    long connected() const { return m_connected.load(); }
    long delivered() const { return m_delivered.load(); }
    long lost() const { return m_lost.load(); }

private:
    void wake() {
        // The counters change without the lock. Taking it before the notify makes sure that the
        // waiter is either still ahead of its check or already asleep; otherwise the wake-up could
        // fall between the two and be lost.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cv.notify_all();
    }
    template <typename Done>
    bool waitUntil(Done done, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is checked before sleeping and after each wake-up, so a target reached
        // early returns at once. False means that the limit passed with the target unmet.
        return m_cv.wait_for(lock, limit, done);
    }

    // The client callbacks may raise these from several I/O threads while the main thread reads
    // them, so they are atomic.
    std::atomic<long> m_connected{0}, m_lost{0}, m_delivered{0};
    std::atomic<long> m_connectedTarget{0}, m_deliveredTarget{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// Arrival times of one client's deliveries, in a room made beforehand.
class DeliveryLog {
public:
    explicit DeliveryLog(std::size_t capacity) : m_times(capacity, 0) {}
    void note() {
        // The increment reserves a slot of its own for each caller, without a lock or an
        // allocation. Past the capacity the count goes on but no time is kept, so count() can
        // exceed the number of stored times. A slot may already be counted while it still holds 0.
        const long i = m_count++;
        if (static_cast<std::size_t>(i) < m_times.size()) m_times[static_cast<std::size_t>(i)] = nowNs();
    }
    long count() const { return m_count.load(); }
    // Read once the deliveries have stopped.
    const std::vector<std::int64_t>& times() const { return m_times; }

private:
    std::vector<std::int64_t> m_times;
    std::atomic<long> m_count{0};
};

// A host's handler as small as it gets, so that the memory per client is the
// library's: it only counts (and, for one client, logs arrival times).
class ManyHandler : public testsupport::NullHandler {
public:
    explicit ManyHandler(Tally& tally, DeliveryLog* log = nullptr) : m_tally(tally), m_log(log) {}
    void onConnectionChanged(int connected, int, const tarvo::PushError&) override {
        if (connected) {
            m_tally.connectedOne();
        } else {
            m_tally.lostOne();
        }
    }
    void onMessage(const tarvo::TarvoMessage&) override {
        if (m_log) m_log->note();
        m_tally.deliveredOne();
    }

private:
    Tally& m_tally;
    DeliveryLog* m_log;
};

// ---------------------------------------------------------------- one run

// What one run prints on its last line: "result key=value ...".
class Result {
public:
    // The reading side splits at blanks and at the first '=', so neither keys nor values may
    // contain a blank. Doubles go out with the stream's six significant digits: 123456.7 becomes
    // 123457.
    template <typename T>
    Result& add(const std::string& key, T value) {
        std::ostringstream s;
        s << value;
        m_text += " " + key + "=" + s.str();
        return *this;
    }
    void print() const {
        // The text begins with a blank, which separates the word from the first pair, as in
        // "result clients=10 connected=10". With no pairs the bare word is printed and the reader
        // gets no fields.
        std::printf("result%s\n", m_text.c_str());
        std::fflush(stdout);
    }

private:
    std::string m_text;
};

struct RunShape {
    int clients = 1;
    long perClient = 1;
    std::size_t size = 2048;
    long idleSeconds = 5;
    // The number really sent, which can be below the requested one: 40000 messages over 3 clients
    // are 13333 each and 39999 in all.
    long total() const { return clients * perClient; }

    explicit RunShape(const Options& o)
        : clients(static_cast<int>(std::max(1L, o.number("clients", 1)))),
          size(static_cast<std::size_t>(o.number("size", 2048))),
          idleSeconds(o.number("idle-seconds", 5)) {
        // Set in the body because it depends on the final client count. 40000 messages over 5000
        // clients make 8 each, and the lower bound of 1 applies when there are more clients than
        // messages.
        perClient = std::max(1L, o.number("messages", 40000) / clients);
    }
};

// The idle window: the process's wakeups over it, its memory and threads at its end.
ProcessFigures idleWindow(long seconds, long& wakeups) {
    const ProcessFigures before = processFigures();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProcessFigures after = processFigures();
    // Wakeups are a running count and need both readings; memory and threads are taken from the
    // closing one.
    wakeups = after.wakeupsSince(before);
    return after;
}

// The part every run shares once its clients are logged in: the idle window,
// then "go" to the helper that writes the messages, and the receive timed to
// the last delivery. Adds the figures to `result`; true when all arrived.
bool idleThenReceive(const RunShape& shape, Tally& tally, ChildChannel& sender, Result& result) {
    // The last logins' completions settle before the window opens.
    std::this_thread::sleep_for(milliseconds(500));
    long wakeups = 0;
    const ProcessFigures idle = idleWindow(shape.idleSeconds, wakeups);
    // CPU time and clock are read right before "go", so the idle window and the settling time stay
    // out of the receive figures.
    const long long cpuStart = processCpuUs();
    const std::int64_t start = nowNs();
    sender.send("go");
    // Returns as soon as the last delivery arrives, or false after 300 s. In the second case the
    // elapsed time is the limit and not a receive time, so the rate and the CPU figure are
    // reported as 0.
    const bool done = tally.waitDelivered(seconds(300));
    const double elapsed = (nowNs() - start) / 1e9;
    const long long cpu = processCpuUs() - cpuStart;
    (void)sender.reply(seconds(300));
    // The helper's answer to "go" was read before this even though its value is not used: left in
    // the pipe, it would be taken for the answer to the next request.
    const ProcessFigures after = processFigures();
    // The thread count and rss_kb come from the idle window, rss_after_kb from after the traffic;
    // the table derives its two memory columns per client from this pair.
    result.add("threads", idle.threads)
        .add("rss_kb", idle.rssKb)
        .add("rss_after_kb", after.rssKb)
        .add("wakeups", wakeups)
        .add("window_s", shape.idleSeconds)
        .add("messages", shape.total())
        .add("delivered", tally.delivered())
        .add("rate", done ? shape.total() / elapsed : 0)
        .add("cpu_us", done ? static_cast<double>(cpu) / shape.total() : 0);
    return done;
}

// Splits "ready A B C" into its words after the first.
std::vector<std::string> words(const std::optional<std::string>& line) {
    // The leading word stays in the result: "ready A B C" gives four entries with "ready" at index
    // 0, and the callers check both the number and that word. No line gives an empty list.
    std::vector<std::string> out;
    if (!line) return out;
    std::istringstream s(*line);
    for (std::string w; s >> w;) out.push_back(w);
    return out;
}

long okValue(const std::optional<std::string>& line) {
    // "ok 40000" gives 40000. A timeout or any other answer gives -1, which is below every valid
    // count, so callers can simply compare.
    return line && line->rfind("ok ", 0) == 0 ? std::atol(line->c_str() + 3) : -1;
}

// Expects the four checked words of the feeder's first line: index 1 is the push port and index 2
// the resolver. Index 3, the resolver that never answers, is used by runStall() alone.
tarvo::PushSettings feederSettings(const std::vector<std::string>& ready, int ioThreads) {
    tarvo::PushSettings s;
    s.m_resolverHost = ready[2];
    s.m_pushServerHost = "127.0.0.1";
    s.m_pushServerPort = ready[1];
    s.m_ioThreads = ioThreads;
    return s;
}

// Moves the calling process to the cores of `list` ("11-14" or "11,12,13");
// false for a list the system refuses.
bool runOnCores(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        const std::size_t dash = item.find('-');
        const long first = std::atol(item.substr(0, dash).c_str());
        const long last = dash == std::string::npos ? first : std::atol(item.substr(dash + 1).c_str());
        for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    }
    return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

int runTarvo(const Options& o) {
    const RunShape shape(o);
    const int ioThreads = static_cast<int>(o.number("io-threads", 1));
    if (!raiseDescriptorLimit(shape.clients + kSpareDescriptors, "bench_client_many")) return 1;
    FeedPlan plan;
    plan.devices = shape.clients;
    plan.threads = static_cast<int>(o.number("feeder-threads", 4));
    plan.messagesPerClient = shape.perClient;
    plan.payload = shape.size;
    // Forked before this process starts any thread. On cores of its own when
    // asked, so that the feeder's threads never take the cores the clients'
    // I/O threads are measured on.
    const std::string feederCpus = o.text("feeder-cpus");
    ChildChannel feeder([&](int in, int out) {
        if (!feederCpus.empty() && !runOnCores(feederCpus)) {
            std::fprintf(stderr, "bench_client_many: cannot run the feeder on cores %s\n",
                         feederCpus.c_str());
            return 1;
        }
        return runFeeder(plan, in, out);
    });
    const auto ready = words(feeder.reply(seconds(30)));
    if (ready.size() != 4 || ready[0] != "ready") {
        std::fprintf(stderr, "bench_client_many: the feeder did not start\n");
        return 1;
    }
    tarvo::setPushSettings(feederSettings(ready, ioThreads));

    Tally tally;
    tally.arm(shape.clients, shape.total());
    std::vector<std::unique_ptr<ManyHandler>> handlers;
    std::vector<tarvo::PushClient*> clients;
    for (int i = 0; i < shape.clients; ++i) {
        handlers.push_back(std::make_unique<ManyHandler>(tally));
        clients.push_back(tarvo::createPushClient());
        clients.back()->setHandler(handlers.back().get());
    }
    const std::int64_t loginStart = nowNs();
    for (int i = 0; i < shape.clients; ++i) {
        const ManyDevice d = manyDevice(i);
        clients[static_cast<std::size_t>(i)]->login(d.app, d.login, d.reg);
    }
    const bool allIn = tally.waitConnected(milliseconds(30000 + 10L * shape.clients));
    const double loginMs = (nowNs() - loginStart) / 1e6;
    Result result;
    result.add("clients", shape.clients).add("connected", tally.connected()).add("login_ms", loginMs);
    if (allIn) {
        const long prepared = okValue(feeder.request("prepare", seconds(300)));
        const bool done = idleThenReceive(shape, tally, feeder, result);
        long acks = 0;
        for (int i = 0; i < 400 && (acks = okValue(feeder.request("acks", seconds(10)))) < shape.total(); ++i)
            std::this_thread::sleep_for(milliseconds(25));
        if (!done || prepared != shape.total())
            std::fprintf(stderr, "bench_client_many: %ld of %ld messages delivered (%ld prepared)\n",
                         tally.delivered(), shape.total(), prepared);
        result.add("acks", acks).add("lost", tally.lost());
    } else {
        std::fprintf(stderr, "bench_client_many: %ld of %d clients logged in\n", tally.connected(),
                     shape.clients);
    }
    result.print();
    for (auto* client : clients) {
        client->setHandler(nullptr);
        client->logout();
        tarvo::destroyPushClient(&client);
    }
    return allIn ? 0 : 1;
}

// The publisher's helper process: publishes to every subscriber's topic in
// turn, keeping at most kWindow messages ahead of what they received.
int runPublisher(const RunShape& shape, int port, const std::atomic<long>* delivered, int in, int out) {
    mosquitto_lib_init();
    int rc = 0;
    {
        MqttClient publisher("bench-many-pub", port);
        mosquitto_max_inflight_messages_set(publisher.handle(), 0);
        if (!publisher.start()) {
            writeLine(out, "failed");
            rc = 1;
        } else {
            writeLine(out, "ready");
            const std::string payload = payloadOf(shape.size, static_cast<unsigned>(shape.size));
            LineReader commands(in);
            while (auto line = commands.next()) {
                long published = 0;
                for (long k = 0; k < shape.perClient; ++k) {
                    for (int i = 0; i < shape.clients; ++i) {
                        if (published - delivered->load() > kWindow)
                            sleepUntilTrue([&] { return published - delivered->load() <= kWindow; });
                        publisher.publish("bench/many/" + std::to_string(i), payload.data(),
                                          static_cast<int>(payload.size()), 1);
                        ++published;
                    }
                }
                writeLine(out, "ok " + std::to_string(published));
            }
        }
    }
    mosquitto_lib_cleanup();
    return rc;
}

int runMqtt(const Options& o) {
    const RunShape shape(o);
    const int port = static_cast<int>(o.number("mqtt-port", 1883));
    // A libmosquitto client holds its socket and a socket pair.
    if (!raiseDescriptorLimit(3L * shape.clients + kSpareDescriptors, "bench_client_many")) return 1;
    // Shared with the publisher, so that it can keep its window.
    auto* delivered = static_cast<std::atomic<long>*>(::mmap(
        nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // The counter is constructed in the shared mapping before the fork, so both processes work on
    // the same object: the clients raise it here and the publisher reads it there.
    new (delivered) std::atomic<long>(0);
    // The fork comes before the library is initialised and any client thread exists, so the helper
    // starts from a single-threaded process.
    ChildChannel publisher([&](int in, int out) { return runPublisher(shape, port, delivered, in, out); });
    // The helper must have said exactly "ready". "failed", a timeout and an early end all differ
    // from that and stop the run.
    if (words(publisher.reply(seconds(30))) != std::vector<std::string>{"ready"}) {
        std::fprintf(stderr, "bench_client_many: the mosquitto publisher did not start (port %d)\n", port);
        return 1;
    }
    mosquitto_lib_init();
    Tally tally;
    tally.arm(shape.clients, shape.total());
    Result result;
    int rc = 0;
    {
        // Connected and subscribed is the peer's "logged in". Each client is
        // made and starts connecting in turn, so that its descriptors are the
        // lowest free ones.
        const std::int64_t loginStart = nowNs();
        // Declared inside the block so that the clients are gone before mosquitto_lib_cleanup()
        // runs.
        std::vector<std::unique_ptr<MqttClient>> clients;
        int started = 0;
        for (int i = 0; i < shape.clients; ++i) {
            clients.push_back(std::make_unique<MqttClient>("bench-many-" + std::to_string(i), port));
            // Each delivery is counted twice: in the shared memory, which lets the publisher go
            // on, and in the tally, which wakes the main thread at the target.
            clients.back()->m_onMessage = [&tally, delivered](const mosquitto_message*) {
                delivered->fetch_add(1);
                tally.deliveredOne();
            };
            // Only starts the connection and does not wait for it, so the clients connect side by
            // side; the waiting follows in the loop after this one.
            started += clients.back()->startAsync() ? 1 : 0;
        }
        // One deadline for all: a client whose network thread has ended never
        // answers (libmosquitto's loop waits with select(), which takes no
        // descriptor from FD_SETSIZE up, and each client holds three).
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000 + 2L * shape.clients);
        // The time left is cut off at 0, so once the deadline has passed the remaining clients are
        // still looked at, but without waiting for each. For 5000 clients the deadline is 20 s.
        const auto left = [&] {
            return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                                 deadline - std::chrono::steady_clock::now()));
        };
        int subscribed = 0, beyondSelect = 0;
        for (int i = 0; i < shape.clients; ++i) {
            MqttClient& c = *clients[static_cast<std::size_t>(i)];
            // Counted to explain a failed run in the table. A client without a socket reports -1
            // and is not counted here.
            if (mosquitto_socket(c.handle()) >= FD_SETSIZE) ++beyondSelect;
            // A client that did not connect is skipped without a subscription and is missing from
            // `subscribed`.
            if (!c.waitConnected(left())) continue;
            const std::string topic = "bench/many/" + std::to_string(i);
            if (mosquitto_subscribe(c.handle(), nullptr, topic.c_str(), 1) == MOSQ_ERR_SUCCESS) ++subscribed;
        }
        long answered = 0;
        // Waits for one answer per client, the broker's reply to the subscription, so the login
        // time covers connecting and subscribing.
        for (auto& c : clients) answered += c->waitAnswers(1, left()) ? 1 : 0;
        const double loginMs = (nowNs() - loginStart) / 1e6;
        result.add("clients", shape.clients).add("connected", answered).add("login_ms", loginMs);
        // The receive needs every subscriber, because the publisher writes to all topics and its
        // window counts on every delivery. A missing subscriber would leave the count short for
        // good.
        if (answered == shape.clients) {
            if (!idleThenReceive(shape, tally, publisher, result))
                std::fprintf(stderr, "bench_client_many: mosquitto: %ld of %ld messages delivered\n",
                             tally.delivered(), shape.total());
        } else {
            std::fprintf(
                stderr,
                "bench_client_many: mosquitto: %d of %d clients started, %d subscribed, %ld answered "
                "(%d with a socket beyond FD_SETSIZE %d)\n",
                started, shape.clients, subscribed, answered, beyondSelect, FD_SETSIZE);
            result.add("beyond_select", beyondSelect);
            rc = 1;
        }
        result.print();
    }
    mosquitto_lib_cleanup();
    return rc;
}

// Client A receives a paced stream; client B logs in against a resolver that
// accepts and never answers (its push server is the fallback address, so it
// logs in once the resolver request times out). A's longest gap between two
// deliveries while B waits says whether B's wait holds up A.
int runStall(const Options& o) {
    const long intervalUs = o.number("stream-interval-us", 1000);
    // Without the option the library's own default applies, read from a freshly made settings
    // object.
    const long timeoutMs = o.number("http-timeout-ms", tarvo::PushSettings().m_httpTimeoutMs);
    const int ioThreads = static_cast<int>(o.number("io-threads", 1));
    FeedPlan plan;
    plan.devices = 2;
    plan.threads = 1;
    plan.streamIntervalUs = intervalUs;
    // Room for the quiet window, B's wait and a margin.
    plan.streamMessages = (2 * timeoutMs + 10000) * 1000 / intervalUs;
    ChildChannel feeder([&](int in, int out) { return runFeeder(plan, in, out); });
    const auto ready = words(feeder.reply(seconds(30)));
    if (ready.size() != 4 || ready[0] != "ready") {
        std::fprintf(stderr, "bench_client_many: the feeder did not start\n");
        return 1;
    }
    // Kept changeable, because the same settings serve again for B with another resolver.
    tarvo::PushSettings settings = feederSettings(ready, ioThreads);
    settings.m_httpTimeoutMs = timeoutMs;
    tarvo::setPushSettings(settings);

    Tally tallyA, tallyB;
    // The delivery target is 0 because no one waits on the tally for messages here;
    // waitDeliveries() watches the log instead.
    tallyA.arm(1, 0);
    tallyB.arm(1, 0);
    // Has room for the whole stream, so that no arrival time is dropped.
    DeliveryLog logA(static_cast<std::size_t>(plan.streamMessages));
    ManyHandler handlerA(tallyA, &logA), handlerB(tallyB);
    tarvo::PushClient* a = tarvo::createPushClient();
    a->setHandler(&handlerA);
    const ManyDevice da = manyDevice(0), db = manyDevice(1);
    a->login(da.app, da.login, da.reg);
    Result result;
    int rc = 1;
    tarvo::PushClient* b = nullptr;
    // Polls once per millisecond rather than being woken, which leaves A's delivery path free of
    // any signalling for this measurement.
    const auto waitDeliveries = [&](long count, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (logA.count() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(milliseconds(1));
        return logA.count() >= count;
    };
    // The order matters: A has to be logged in before the feeder can stream to device 0, and 200
    // deliveries show that the stream is flowing before the quiet window opens.
    if (!tallyA.waitConnected(seconds(10)) || okValue(feeder.request("stream 0", seconds(60))) <= 0 ||
        !waitDeliveries(200, seconds(10))) {
        std::fprintf(stderr, "bench_client_many: client A did not log in or receive\n");
    } else {
        // The same length of stream without B first: what the machine and
        // the feeder's pacing alone give.
        const std::int64_t quietStart = nowNs();
        std::this_thread::sleep_for(milliseconds(timeoutMs));
        const std::int64_t quietEnd = nowNs();
        // B asks the resolver anew, and that resolver never answers.
        tarvo::ServerResolver::instance().reset();
        // Only the resolver changes; port, fallback address and timeout stay as they were for A.
        settings.m_resolverHost = ready[3];
        tarvo::setPushSettings(settings);
        b = tarvo::createPushClient();
        b->setHandler(&handlerB);
        const std::int64_t waitStart = nowNs();
        b->login(db.app, db.login, db.reg);
        // B can be in only after its resolver request has timed out, so the limit is that timeout
        // plus 15 s for the login itself.
        const bool bIn = tallyB.waitConnected(milliseconds(timeoutMs + 15000));
        const std::int64_t waitEnd = nowNs();
        // A's first delivery after B's wait closes the last gap.
        waitDeliveries(logA.count() + 50, seconds(5));
        const long streamed = okValue(feeder.request("stop", seconds(10)));
        // Gives messages still on their way time to arrive, because the log is read without a lock
        // from here on.
        std::this_thread::sleep_for(milliseconds(200));
        const auto& times = logA.times();
        // The count can run past the capacity and the times end at the capacity, so the smaller of
        // the two bounds the reading.
        const std::size_t n = std::min(times.size(), static_cast<std::size_t>(logA.count()));
        // The longest gap between two deliveries that touches [from, to], and
        // the deliveries inside it.
        const auto longestGap = [&](std::int64_t from, std::int64_t to, long& inside) {
            std::int64_t longest = 0;
            inside = 0;
            // A 0 is a slot without a time and ends the scan, since a difference with it would
            // mean nothing.
            for (std::size_t i = 1; i < n && times[i] != 0; ++i) {
                if (times[i] < from || times[i - 1] > to) continue;
                longest = std::max(longest, times[i] - times[i - 1]);
                if (times[i] <= to) ++inside;
            }
            return longest;
        };
        // Gathers the gaps of the quiet window alone, in milliseconds, for the median that shows
        // the stream's normal spacing.
        std::vector<double> gaps;
        for (std::size_t i = 1; i < n && times[i] != 0 && times[i] < quietEnd; ++i)
            if (times[i] >= quietStart) gaps.push_back((times[i] - times[i - 1]) / 1e6);
        long during = 0, quietCount = 0;
        const std::int64_t longest = longestGap(waitStart, waitEnd, during);
        const std::int64_t quietLongest = longestGap(quietStart, quietEnd, quietCount);
        result.add("io_threads", ioThreads)
            .add("http_timeout_ms", timeoutMs)
            .add("interval_us", intervalUs)
            .add("b_connected", bIn ? 1 : 0)
            .add("b_wait_ms", (waitEnd - waitStart) / 1e6)
            .add("a_during", during)
            .add("gap_ms", longest / 1e6)
            .add("median_gap_ms", median(gaps))
            .add("quiet_gap_ms", quietLongest / 1e6)
            .add("streamed", streamed);
        rc = bIn ? 0 : 1;
    }
    // Printed after a failure too, then without any pairs, so the calling process gets an empty
    // set of fields.
    result.print();
    for (tarvo::PushClient* c : {a, b}) {
        // B is null when the run failed before it was created.
        if (!c) continue;
        c->setHandler(nullptr);
        c->logout();
        tarvo::destroyPushClient(&c);
    }
    return rc;
}

// ---------------------------------------------------------------- the herd

// The reconnect settings of a herd run: the defaults' shape (first step 10,
// doubling up to 300) with a step of 100 ms instead of 1 s, so that the
// first wait is 1 s and the longest 30 s.
const std::int64_t kHerdUnitMs = 100;
const int kHerdInitialDelay = 10;
const int kHerdMaxDelay = 300;

// Logins of all clients of a herd: how many are online, when each login
// completed, and the attempts that failed; wakes the main thread when all
// are online.
class HerdTally {
public:
    explicit HerdTally(long clients)
        : m_clients(clients), m_upTimes(8 * static_cast<std::size_t>(clients), 0) {}
    void up() {
        const long i = m_ups++;
        if (static_cast<std::size_t>(i) < m_upTimes.size()) m_upTimes[static_cast<std::size_t>(i)] = nowNs();
        if (++m_online == m_clients) {
            m_allOnlineNs = nowNs();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cv.notify_all();
        }
    }
    void down() { --m_online; }
    void failed() { ++m_failed; }
    // Until all are online and `ups` logins have completed in all.
    bool waitAllOnline(long ups, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit,
                             [&] { return m_online.load() == m_clients && m_ups.load() >= ups; });
    }
    long ups() const { return m_ups.load(); }
    long online() const { return m_online.load(); }
    long failedAttempts() const { return m_failed.load(); }
    std::int64_t allOnlineNs() const { return m_allOnlineNs.load(); }
    // The most logins completed within any window of `windowNs` among the
    // logins from the `from`-th on; read once they have stopped.
    long peakUps(long from, std::int64_t windowNs) const {
        std::vector<std::int64_t> t(
            m_upTimes.begin() + std::min<long>(from, m_ups.load()),
            m_upTimes.begin() + std::min<long>(m_ups.load(), static_cast<long>(m_upTimes.size())));
        std::sort(t.begin(), t.end());
        long peak = 0;
        for (std::size_t lo = 0, hi = 0; hi < t.size(); ++hi) {
            while (t[hi] - t[lo] >= windowNs) ++lo;
            peak = std::max(peak, static_cast<long>(hi - lo + 1));
        }
        return peak;
    }

private:
    const long m_clients;
    std::vector<std::int64_t> m_upTimes;
    std::atomic<long> m_ups{0}, m_online{0}, m_failed{0};
    std::atomic<std::int64_t> m_allOnlineNs{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// The host of one herd client: after every loss or failed attempt it logs in
// again at once, from inside the callback, as a host does; the library's
// reconnect delay paces the attempt.
class HerdHandler : public testsupport::NullHandler {
public:
    HerdHandler(HerdTally& tally, int device) : m_tally(tally), m_device(manyDevice(device)) {}
    void start(tarvo::PushClient* client) {
        m_client = client;
        m_client->login(m_device.app, m_device.login, tarvo::PushRegInfo());
    }
    void onConnectionChanged(int connected, int, const tarvo::PushError&) override {
        if (connected) {
            if (!m_up) m_tally.up();
            m_up = true;
            return;
        }
        if (m_up) {
            m_tally.down();
        } else {
            m_tally.failed();
        }
        m_up = false;
        m_client->login(m_device.app, m_device.login, tarvo::PushRegInfo());
    }

private:
    HerdTally& m_tally;
    const ManyDevice m_device;
    tarvo::PushClient* m_client = nullptr;
    bool m_up = false;  // the client's callbacks come one at a time
};

// N clients log in to the emulator's push server in a helper process; the
// server stops, stays away for the outage and starts again on the same port;
// the run waits until all are logged in again.
int runHerd(const Options& o) {
    const int clients = static_cast<int>(std::max(1L, o.number("clients", 5000)));
    const int ioThreads = static_cast<int>(o.number("io-threads", 4));
    const long jitter = o.number("jitter", 0);
    const long outageMs = o.number("outage-ms", 1500);
    // The helper inherits the limit: each process holds one socket per client.
    if (!raiseDescriptorLimit(clients + kSpareDescriptors, "bench_client_many")) return 1;
    ChildChannel server([&](int in, int out) { return runHerdServer(clients, in, out); });
    const auto ready = words(server.reply(seconds(60)));
    if (ready.size() != 3 || ready[0] != "ready") {
        std::fprintf(stderr, "bench_client_many: the herd's server did not start\n");
        return 1;
    }
    tarvo::PushSettings s;
    s.m_resolverHost = ready[2];
    s.m_pushServerHost = "127.0.0.1";
    s.m_pushServerPort = ready[1];
    s.m_ioThreads = ioThreads;
    s.m_reconnectUnitMs = kHerdUnitMs;
    s.m_reconnectInitialDelay = kHerdInitialDelay;
    s.m_reconnectMaxDelay = kHerdMaxDelay;
    s.m_reconnectJitterPercent = static_cast<std::int32_t>(jitter);
    tarvo::setPushSettings(s);

    HerdTally tally(clients);
    std::vector<std::unique_ptr<HerdHandler>> handlers;
    std::vector<tarvo::PushClient*> all;
    for (int i = 0; i < clients; ++i) {
        handlers.push_back(std::make_unique<HerdHandler>(tally, i));
        all.push_back(tarvo::createPushClient());
        all.back()->setHandler(handlers.back().get());
    }
    const std::int64_t loginStart = nowNs();
    for (int i = 0; i < clients; ++i)
        handlers[static_cast<std::size_t>(i)]->start(all[static_cast<std::size_t>(i)]);
    const milliseconds limit(60000 + 20L * clients);
    Result result;
    result.add("clients", clients)
        .add("jitter", jitter)
        .add("io_threads", ioThreads)
        .add("outage_ms", outageMs);
    int rc = 1;
    if (!tally.waitAllOnline(clients, limit)) {
        std::fprintf(stderr, "bench_client_many: herd: %ld of %d clients logged in\n", tally.online(),
                     clients);
    } else {
        result.add("login_ms", (tally.allOnlineNs() - loginStart) / 1e6);
        // The last logins' completions settle before the server goes.
        std::this_thread::sleep_for(seconds(1));
        const long upsBefore = tally.ups();
        const long failedBefore = tally.failedAttempts();
        const auto restarted = words(server.request("restart " + std::to_string(outageMs), seconds(120)));
        const bool back =
            restarted.size() == 3 && restarted[0] == "ok" && tally.waitAllOnline(upsBefore + clients, limit);
        const auto figures = words(server.request("figures", seconds(30)));
        if (!back || figures.size() != 6) {
            std::fprintf(stderr, "bench_client_many: herd: %ld of %d clients logged in again\n",
                         tally.online(), clients);
        } else {
            const std::int64_t stopNs = std::atoll(restarted[1].c_str());
            const std::int64_t listenNs = std::atoll(restarted[2].c_str());
            const std::int64_t firstAcceptNs = std::atoll(figures[3].c_str());
            result.add("stopped_ms", (listenNs - stopNs) / 1e6)
                .add("first_accept_ms", (firstAcceptNs - listenNs) / 1e6)
                .add("peak_accepts", figures[1])
                .add("accepted", figures[2])
                .add("peak_arrivals", figures[4])
                .add("longest_queue", figures[5])
                .add("peak_logins", tally.peakUps(upsBefore, 100000000))
                .add("failed", tally.failedAttempts() - failedBefore)
                .add("relogin_s", (tally.allOnlineNs() - stopNs) / 1e9)
                .add("after_listen_s", (tally.allOnlineNs() - listenNs) / 1e9);
            rc = 0;
        }
    }
    result.print();
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i]->setHandler(nullptr);
        all[i]->logout();
        tarvo::destroyPushClient(&all[i]);
    }
    return rc;
}

// ---------------------------------------------------------------- the table

using Fields = std::map<std::string, std::string>;

// Runs this program again with `args` and returns its result line's fields
// (empty when it printed none).
Fields runChild(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        // The pointers refer to the strings in `args`, which stay alive until execv replaces the
        // process; the null at the end is what execv requires.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    LineReader lines(out[0]);
    Fields fields;
    // Reads without a time limit until the pipe's last write end is closed. A helper forked by the
    // run inherits its standard output, so the end comes only after that helper has gone too.
    while (auto line = lines.next()) {
        if (line->rfind("result", 0) != 0) continue;
        // Cuts off the word "result", six characters, and splits the rest at blanks: "clients=10"
        // becomes the key "clients" with the value "10".
        std::istringstream s(line->substr(6));
        for (std::string pair; s >> pair;) {
            const auto eq = pair.find('=');
            if (eq != std::string::npos) fields[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
    }
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return fields;
}

double number(const Fields& f, const std::string& key) {
    const auto it = f.find(key);
    // A missing field reads as 0, which the tables take as "not measured"; rss_kb is tested that
    // way.
    return it == f.end() ? 0 : std::atof(it->second.c_str());
}

std::vector<long> listOf(const std::string& text) {
    std::vector<long> out;
    std::stringstream list(text);
    // Splits at commas, so "1,10,100" gives 1, 10 and 100.
    for (std::string item; std::getline(list, item, ',');) out.push_back(std::atol(item.c_str()));
    return out;
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

struct Row {
    // This label is also the key by which printTable() finds the 1-client run, so it has to be the
    // same for every client count of one kind.
    std::string who;
    long clients = 0;
    Fields f;
};

// The run's shape as the table's caption tells it.
struct Caption {
    // orchestrate() fills this by position, so a change in the order of these fields must be made
    // there as well.
    long feederThreads, messages, size, idleSeconds;
};

void printTable(const std::vector<Row>& rows, const Caption& caption) {
    // Marginal memory from the 1-client run of the same kind of client.
    std::map<std::string, Fields> single;
    for (const Row& r : rows)
        if (r.clients == 1) single[r.who] = r.f;
    std::printf("### N clients in one process\n\n");
    std::printf(
        "Machine: %s. Each row is a fresh process (this program again) with N clients logged in at once: "
        "tarvo clients against a feeder in a helper process (one port, epoll, %ld threads; it writes "
        "%ld %ld-byte messages in all, spread evenly over the clients, as fast as the sockets take them), "
        "and libmosquitto clients (one network thread each, a QoS 1 subscription to a topic of their own) "
        "against a mosquitto broker, fed by a publisher in a helper process kept at most %ld messages ahead. "
        "Memory is VmRSS after the idle window; kB per client is the marginal (RSS(N) - RSS(1)) / (N - 1), "
        "from 100 clients up. "
        "Log in: from the first login call to the last onConnectionChanged(1) (mosquitto: connect and "
        "subscribe, until the last SUBACK). Idle wakeups: voluntary context switches of all threads but the "
        "main one over a %ld s window after the logins. CPU is the whole process's (getrusage RUSAGE_SELF) "
        "over the receive, per message.\n\n",
        machine().c_str(), caption.feederThreads, caption.messages, caption.size, kWindow,
        caption.idleSeconds);
    std::printf(
        "| clients | client | threads | RSS kB idle | kB/client idle | kB/client after traffic | log in all "
        "ms "
        "| messages | aggregate msg/s | CPU us/message | idle wakeups/s |\n");
    std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& r : rows) {
        // Only a run that had all its clients logged in reports rss_kb. The others get a row that
        // tells how far they came.
        if (number(r.f, "rss_kb") <= 0) {
            std::string why;
            if (number(r.f, "beyond_select") > 0)
                why = "; " + fixed(number(r.f, "beyond_select"), 0) + " sockets at or above FD_SETSIZE (" +
                      std::to_string(FD_SETSIZE) + "), which the library's select() loop cannot wait on";
            std::printf("| %ld | %s | did not start: %.0f of %ld logged in%s | | | | | | | | |\n", r.clients,
                        r.who.c_str(), number(r.f, "connected"), r.clients, why.c_str());
            continue;
        }
        std::string perIdle = "-", perAfter = "-";
        const auto base = single.find(r.who);
        // Below 100 clients the difference is within the allocator's noise.
        if (r.clients >= 100 && base != single.end() && number(base->second, "rss_kb") > 0) {
            // With 30000 kB for one client and 129000 kB for 100, the difference of 99000 over 99
            // further clients gives 1000.0 kB each. Taking the difference removes what the process
            // needs anyway.
            perIdle = fixed((number(r.f, "rss_kb") - number(base->second, "rss_kb")) / (r.clients - 1), 1);
            perAfter = fixed(
                (number(r.f, "rss_after_kb") - number(base->second, "rss_after_kb")) / (r.clients - 1), 1);
        }
        std::printf("| %ld | %s | %.0f | %.0f | %s | %s | %.1f | %.0f | %.0f | %.2f | %.1f |\n", r.clients,
                    r.who.c_str(), number(r.f, "threads"), number(r.f, "rss_kb"), perIdle.c_str(),
                    perAfter.c_str(), number(r.f, "login_ms"), number(r.f, "messages"), number(r.f, "rate"),
                    number(r.f, "cpu_us"), number(r.f, "wakeups") / std::max(1.0, number(r.f, "window_s")));
    }
    std::printf("\n");
}

// Aggregate rate ratios per N: each further tarvo I/O-thread count against
// the first, and each tarvo row against mosquitto.
void printRatios(const std::vector<Row>& rows) {
    // The map sorts by client count. It stores pointers into `rows`, which stays unchanged while
    // they are in use.
    std::map<long, std::vector<const Row*>> byClients;
    for (const Row& r : rows) byClients[r.clients].push_back(&r);
    std::printf("| clients | aggregate msg/s of | ratio |\n|---:|---|---:|\n");
    for (const auto& n : byClients) {
        const Row* first = nullptr;
        const Row* peer = nullptr;
        for (const Row* r : n.second) {
            if (r->who == "mosquitto") {
                peer = r;
            } else if (!first) {
                // The first tarvo row of a client count belongs to the first entry of --io-threads
                // and is the base for the other thread counts.
                first = r;
            }
        }
        for (const Row* r : n.second) {
            if (r->who == "mosquitto") continue;
            // The base row is not compared with itself, so a single thread count gives no lines of
            // this kind.
            if (first && r != first)
                std::printf("| %ld | %s / %s | %s |\n", n.first, r->who.c_str(), first->who.c_str(),
                            ratio(number(r->f, "rate"), number(first->f, "rate")).c_str());
            // A mosquitto run that failed has a rate of 0, and no ratio is formed with it.
            if (peer && number(peer->f, "rate") > 0)
                std::printf("| %ld | %s / mosquitto | %s |\n", n.first, r->who.c_str(),
                            ratio(number(r->f, "rate"), number(peer->f, "rate")).c_str());
        }
    }
    std::printf("\n");
}

void printStall(const std::vector<Fields>& runs) {
    std::printf("### One client's login against a silent resolver\n\n");
    std::printf(
        "Client A receives a 200-byte message every %s us from the feeder; client B then logs in against a "
        "resolver that accepts and never answers (B's push server is the fallback address, so B logs in once "
        "its resolver request times out after the HTTP timeout). A's longest gap between two deliveries "
        "while B waits, beside A's longest and median gap over a window of the same length before B started "
        "(what the machine and the feeder's pacing give without B).\n\n",
        runs.empty() || !runs[0].count("interval_us") ? "1000" : runs[0].at("interval_us").c_str());
    std::printf(
        "| I/O threads | HTTP timeout ms | B logged in | B's wait ms | A's deliveries meanwhile | A's "
        "longest gap "
        "ms | without B: longest gap ms | without B: median gap ms "
        "|\n|---:|---:|---|---:|---:|---:|---:|---:|\n");
    // One row per I/O-thread count. A run that printed no fields shows up as zeros and "no".
    for (const Fields& f : runs) {
        std::printf("| %.0f | %.0f | %s | %.0f | %.0f | %.2f | %.2f | %.3f |\n", number(f, "io_threads"),
                    number(f, "http_timeout_ms"), number(f, "b_connected") > 0 ? "yes" : "no",
                    number(f, "b_wait_ms"), number(f, "a_during"), number(f, "gap_ms"),
                    number(f, "quiet_gap_ms"), number(f, "median_gap_ms"));
    }
    std::printf("\n");
}

// The reconnect storm: runs per jitter, each a fresh process, as a table and
// one summary line per run.
int orchestrateHerd(const Options& o) {
    const std::string clients = o.text("clients", "5000");
    const std::string ioThreads = o.text("io-threads", "4");
    const std::string outage = o.text("outage-ms", "1500");
    const long runs = std::max(1L, o.number("runs", 3));
    struct HerdRun {
        long jitter;
        Fields f;
    };
    std::vector<HerdRun> done;
    for (long jitter : listOf(o.text("jitter", "0,20"))) {
        for (long k = 0; k < runs; ++k) {
            std::fprintf(stderr, "bench_client_many: herd, %s clients, jitter %ld %%, run %ld\n",
                         clients.c_str(), jitter, k + 1);
            done.push_back(
                {jitter, runChild({"bench_client_many", "--run=herd", "--clients=" + clients,
                                   "--io-threads=" + ioThreads, "--jitter=" + std::to_string(jitter),
                                   "--outage-ms=" + outage})});
        }
    }
    long somaxconn = SOMAXCONN;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(f, "%ld", &somaxconn) != 1) somaxconn = SOMAXCONN;
        std::fclose(f);
    }
    std::printf("### Reconnect storm: the push server restarts under %s clients\n\n", clients.c_str());
    std::printf(
        "Machine: %s. Each row is a fresh process (this program again) with %s tarvo clients on %s I/O "
        "threads, logged in to the emulator's push server (and resolver) in a helper process. The server "
        "stops (every connection closes), stays away %s ms and listens again on the same port. Each host "
        "logs in again at once after every loss or failed attempt; the library's delay paces it: step %lld "
        "ms, first delay %d steps (1 s), doubling up to %d steps (30 s), keep-alive 240 s, and the jitter "
        "of the row (a wait d becomes a uniform draw in d*(1-p/100)..d). Arrivals: connections the kernel "
        "completed for the server (accepted, or waiting in its accept queue, bounded at %ld here), sampled "
        "every 1 ms, the most in any 100 ms window; the longest accept queue seen. Accepts: the server's "
        "accepted connections, the same way. Logins: onConnectionChanged(1), the most in any 100 ms window. "
        "Failed: attempts that ended before a login (refused while the server was away). All back: from the "
        "stop (or from the listen) to the last client logged in again.\n\n",
        machine().c_str(), clients.c_str(), ioThreads.c_str(), outage.c_str(),
        static_cast<long long>(kHerdUnitMs), kHerdInitialDelay, kHerdMaxDelay, somaxconn);
    std::printf(
        "| jitter %% | run | away ms | first accept after listen ms | peak arrivals/100 ms | longest accept "
        "queue | peak accepts/100 ms | peak logins/100 ms | failed attempts | all back from stop s | all "
        "back "
        "from listen s |\n"
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::map<long, int> index;
    for (const HerdRun& r : done) {
        if (number(r.f, "relogin_s") <= 0) {
            std::printf("| %ld | %d | did not complete | | | | | | | | |\n", r.jitter, ++index[r.jitter]);
            continue;
        }
        std::printf("| %ld | %d | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f |\n", r.jitter,
                    ++index[r.jitter], number(r.f, "stopped_ms"), number(r.f, "first_accept_ms"),
                    number(r.f, "peak_arrivals"), number(r.f, "longest_queue"), number(r.f, "peak_accepts"),
                    number(r.f, "peak_logins"), number(r.f, "failed"), number(r.f, "relogin_s"),
                    number(r.f, "after_listen_s"));
    }
    std::printf("\n");
    for (const HerdRun& r : done)
        std::printf("summary herd clients=%s jitter=%ld peak_per_100ms=%.0f relogin_s=%.2f\n",
                    clients.c_str(), r.jitter, number(r.f, "peak_accepts"), number(r.f, "relogin_s"));
    return 0;
}

int orchestrate(const Options& o) {
    if (o.has("herd")) return orchestrateHerd(o);
    const bool quick = o.has("quick");
    const std::vector<long> clientCounts =
        listOf(o.text("clients", quick ? "1,100,1000" : "1,10,100,1000,5000"));
    const std::vector<long> threads = listOf(o.text("io-threads", "1,4"));
    const std::string messages = o.text("messages", quick ? "10000" : "40000");
    const std::string idle = o.text("idle-seconds", quick ? "1" : "5");
    const std::string size = o.text("size", "2048");
    const std::string feederThreads = o.text("feeder-threads", "4");
    const long most = *std::max_element(clientCounts.begin(), clientCounts.end());
    // The broker this program may start inherits the limit.
    if (!raiseDescriptorLimit((o.has("no-mqtt") ? 1 : 3) * most + kSpareDescriptors, "bench_client_many"))
        return 1;
    std::vector<std::string> common = {"--messages=" + messages, "--idle-seconds=" + idle, "--size=" + size,
                                       "--feeder-threads=" + feederThreads};
    if (o.has("feeder-cpus")) common.push_back("--feeder-cpus=" + o.text("feeder-cpus"));

    if (!o.has("stall")) {
        std::unique_ptr<Broker> broker;
        if (!o.has("no-mqtt")) broker = std::make_unique<Broker>(o);
        std::vector<long> ordered = clientCounts;
        if (std::find(ordered.begin(), ordered.end(), 1L) == ordered.end())
            ordered.insert(ordered.begin(), 1);
        std::vector<Row> rows;
        for (long n : ordered) {
            for (long k : threads) {
                std::vector<std::string> args = {"bench_client_many", "--run=tarvo",
                                                 "--clients=" + std::to_string(n),
                                                 "--io-threads=" + std::to_string(k)};
                args.insert(args.end(), common.begin(), common.end());
                std::fprintf(stderr, "bench_client_many: tarvo, %ld clients, %ld I/O threads\n", n, k);
                rows.push_back(
                    {"tarvo, " + std::to_string(k) + " I/O thread" + (k == 1 ? "" : "s"), n, runChild(args)});
            }
            if (broker) {
                std::vector<std::string> args = {"bench_client_many", "--run=mqtt",
                                                 "--clients=" + std::to_string(n),
                                                 "--mqtt-port=" + std::to_string(broker->port())};
                args.insert(args.end(), common.begin(), common.end());
                std::fprintf(stderr, "bench_client_many: mosquitto, %ld clients\n", n);
                rows.push_back({"mosquitto", n, runChild(args)});
            }
        }
        printTable(rows, {std::atol(feederThreads.c_str()), std::atol(messages.c_str()),
                          std::atol(size.c_str()), std::atol(idle.c_str())});
        printRatios(rows);
    }
    if (o.has("stall") || !o.has("no-stall")) {
        std::vector<Fields> runs;
        for (long k : threads) {
            std::vector<std::string> args = {"bench_client_many", "--run=stall",
                                             "--io-threads=" + std::to_string(k)};
            if (o.has("http-timeout-ms")) args.push_back("--http-timeout-ms=" + o.text("http-timeout-ms"));
            std::fprintf(stderr, "bench_client_many: stall, %ld I/O threads\n", k);
            runs.push_back(runChild(args));
        }
        printStall(runs);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options(argc, argv);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::signal(SIGPIPE, SIG_IGN);
    const std::string run = options.text("run");
    if (!run.empty()) {
        // A run that hangs ends by itself; its helpers die with it.
        ::alarm(600);
        if (run == "tarvo") return runTarvo(options);
        if (run == "mqtt") return runMqtt(options);
        if (run == "stall") return runStall(options);
        if (run == "herd") return runHerd(options);
        std::fprintf(stderr, "bench_client_many: unknown run '%s'\n", run.c_str());
        return 2;
    }
    return orchestrate(options);
}
