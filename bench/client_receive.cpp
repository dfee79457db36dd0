// Receive throughput of the whole client: a server pushes N messages, at most
// a window ahead of the acknowledgements, to one logged-in client that
// acknowledges each. The fair peer is a libmosquitto client fed the same way:
// our raw MQTT feeder writes PUBLISH QoS 1 frames in the same blocks and
// window and reads its PUBACKs, with TCP_NODELAY on the libmosquitto socket
// (MOSQ_OPT_TCP_NODELAY) and without. A second row, labelled, receives
// through a mosquitto broker (QoS 1 and 0), which needs a fourth busy
// thread and is left out on fewer than four cores. Every CPU figure is also
// given against the floor measured in the same run (bench/floor.h). Runs
// are interleaved (ours, then each peer, per repetition). Ends with one
// "summary" line per size.
//   bench_client_receive [--runs=3] [--quick] [--mqtt-port=P] [--sizes=200,2048,16384] [--client-nagle]
//                        [--no-emulator] [--no-broker]
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "floor.h"
#include "mqtt_feeder.h"
#include "mqtt_peer.h"
#include "whole_client.h"

// Every allocation of the process (C++ and C: OpenSSL and libmosquitto call
// malloc) is counted on the thread that makes it, so that the receiving
// thread's allocations per message can be read off its counter the way its
// CPU time is. glibc lets the program replace malloc and its relatives.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {
thread_local long t_allocations = 0;
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    ++t_allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    ++t_allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
    ++t_allocations;
    return __libc_realloc(block, size);
}
}

namespace {

using namespace bench;

// Messages the mosquitto publisher may be ahead of the subscriber.
const long kWindow = 1000;

// What one run measured at the receiver's callback.
struct Run {
    double messagesPerSecond = 0;
    double megabytesPerSecond = 0;
    double cpuUsPerMessage = 0;
    double allocationsPerMessage = 0;
    long received = 0;
};

// Counts deliveries on the receiver's thread: wall time from the first push
// to the last delivery, CPU time of that thread from the first delivery to
// the last (RUSAGE_THREAD, read inside the callback).
class Counter {
public:
    void arm(long expected) {
        m_expected = expected;
        m_count = 0;
        m_done = false;
    }
    void delivered() {
        const long n = ++m_count;
        if (n == 1) {
            m_cpuFirst = threadCpuUs();
            m_allocationsFirst = t_allocations;
        }
        if (n == m_expected) {
            m_cpuLast = threadCpuUs();
            m_allocationsLast = t_allocations;
            m_last = nowNs();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
            m_cv.notify_all();
        }
    }
    long count() const { return m_count.load(); }
    bool wait(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_done; });
    }
    Run result(std::int64_t start, std::size_t payload) const {
        Run r;
        r.received = m_count.load();
        if (!m_done) return r;
        const double seconds = (m_last - start) / 1e9;
        r.messagesPerSecond = m_expected / seconds;
        r.megabytesPerSecond = m_expected * static_cast<double>(payload) / seconds / 1e6;
        r.cpuUsPerMessage = static_cast<double>(m_cpuLast - m_cpuFirst) / (m_expected - 1);
        r.allocationsPerMessage =
            static_cast<double>(m_allocationsLast - m_allocationsFirst) / (m_expected - 1);
        return r;
    }

private:
    long m_expected = 0;
    std::atomic<long> m_count{0};
    std::int64_t m_cpuFirst = 0, m_cpuLast = 0, m_last = 0;
    long m_allocationsFirst = 0, m_allocationsLast = 0;
    bool m_done = false;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// N stanzas with fresh ids, concatenated into blocks of about `blockBytes`
// and at most `blockMessages` stanzas.
std::vector<std::string> prepare(const DeviceKeys& keys, std::size_t size, long count, long& nextId,
                                 std::size_t blockBytes, long blockMessages = kWindow) {
    std::vector<std::string> blocks(1);
    const std::string payload = payloadOf(size, static_cast<unsigned>(size));
    for (long i = 0; i < count; ++i) {
        const long id = nextId++;
        if (blocks.back().size() >= blockBytes || (i > 0 && i % blockMessages == 0)) blocks.emplace_back();
        blocks.back() += pushStanza(keys, "m" + std::to_string(id), payload, static_cast<std::int32_t>(id));
    }
    return blocks;
}

Run receiveFromFeeder(Services& services, Session& session, const DeviceKeys& keys, std::size_t size,
                      long count, long& nextId) {
    // Blocks of a quarter window: the feeder, like the mosquitto publisher,
    // keeps at most kWindow messages ahead of the acknowledgements.
    const long blockMessages = kWindow / 4;
    const auto blocks = prepare(keys, size, count, nextId, static_cast<std::size_t>(-1), blockMessages);
    Counter counter;
    counter.arm(count);
    session.handler.m_onMessage = [&](const tarvo::TarvoMessage&) { counter.delivered(); };
    services.feed().recordAcks(0);

    const std::int64_t start = nowNs();
    long written = 0;
    for (const auto& block : blocks) {
        sleepUntilTrue([&] { return written - services.feed().acks() <= kWindow - blockMessages; });
        services.feed().write(block);
        written += blockMessages;
    }
    const bool done = counter.wait(std::chrono::seconds(120));
    Run r = counter.result(start, size);
    // Every acknowledgement reaches the server before the next run starts.
    for (int i = 0; i < 2000 && services.feed().acks() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done || services.feed().acks() < count)
        std::fprintf(stderr, "feeder run: %ld of %ld delivered, %ld acknowledged\n", r.received, count,
                     services.feed().acks());
    session.handler.m_onMessage = nullptr;
    return r;
}

Run receiveFromEmulator(Services& services, const std::string& deviceId, std::size_t size, long count,
                        long& nextId) {
    // PushServer::send copies the device's record, which keeps every action
    // the device sent: a fresh device per run, and few large blocks handed
    // over before the first is written, so that the server's I/O thread
    // writes them back to back.
    Session session(deviceId);
    if (!session.start(true)) return Run();
    const DeviceKeys keys = services.keys(session.app, session.login, session.reg);
    const auto blocks = prepare(keys, size, count, nextId, 1024 * 1024);
    Counter counter;
    counter.arm(count);
    session.handler.m_onMessage = [&](const tarvo::TarvoMessage&) { counter.delivered(); };
    const std::int64_t start = nowNs();
    for (const auto& block : blocks) services.push().send(keys.userId, block);
    const bool done = counter.wait(std::chrono::seconds(120));
    Run r = counter.result(start, size);
    if (!done) std::fprintf(stderr, "emulator run: %ld of %ld delivered\n", r.received, count);
    session.handler.m_onMessage = nullptr;
    return r;
}

Run receiveFromBroker(MqttClient& publisher, MqttClient& subscriber, const std::string& topic,
                      std::size_t size, long count) {
    const std::string payload = payloadOf(size, static_cast<unsigned>(size));
    Counter counter;
    counter.arm(count);
    subscriber.m_onMessage = [&](const mosquitto_message*) { counter.delivered(); };
    const int qos = topic.back() - '0';
    const std::int64_t start = nowNs();
    for (long i = 0; i < count; ++i) {
        // The publisher keeps at most kWindow messages ahead of the
        // subscriber: a broker queue of tens of thousands of QoS 1 messages
        // for one client costs it time per message that grows with the queue
        // (1.7k messages/s at 60k queued), which would measure the broker.
        if (i - counter.count() > kWindow) sleepUntilTrue([&] { return i - counter.count() <= kWindow; });
        publisher.publish(topic, payload.data(), static_cast<int>(payload.size()), qos);
    }
    const bool done = counter.wait(std::chrono::seconds(120));
    Run r = counter.result(start, size);
    if (!done) std::fprintf(stderr, "mosquitto QoS %d run: %ld of %ld delivered\n", qos, r.received, count);
    subscriber.m_onMessage = nullptr;
    return r;
}

// The directly fed peer: the same blocks (a quarter window of frames) and
// window as receiveFromFeeder, PUBLISH QoS 1 straight to libmosquitto.
Run receiveDirect(MqttFeeder& feeder, MqttClient& receiver, std::size_t size, long count) {
    const long blockMessages = kWindow / 4;
    const std::string payload = payloadOf(size, static_cast<unsigned>(size));
    std::vector<std::string> blocks;
    for (long i = 0; i < count; ++i) {
        if (i % blockMessages == 0) blocks.emplace_back();
        blocks.back() += mqttPublish("bench/recv/1", static_cast<std::uint16_t>(i % 65535 + 1), payload);
    }
    Counter counter;
    counter.arm(count);
    receiver.m_onMessage = [&](const mosquitto_message*) { counter.delivered(); };
    feeder.resetAcks();
    const std::int64_t start = nowNs();
    long written = 0;
    for (const auto& block : blocks) {
        sleepUntilTrue([&] { return written - feeder.acks() <= kWindow - blockMessages; });
        feeder.write(block);
        written += blockMessages;
    }
    const bool done = counter.wait(std::chrono::seconds(120));
    Run r = counter.result(start, size);
    sleepUntilTrue([&] { return feeder.acks() >= count; }, 10000000000LL);
    if (!done || feeder.acks() < count)
        std::fprintf(stderr, "direct mosquitto run: %ld of %ld delivered, %ld acknowledged\n", r.received,
                     count, feeder.acks());
    receiver.m_onMessage = nullptr;
    return r;
}

struct Series {
    std::vector<double> rate, mb, cpu, allocations;
    void add(const Run& r) {
        if (r.messagesPerSecond <= 0) return;
        rate.push_back(r.messagesPerSecond);
        mb.push_back(r.megabytesPerSecond);
        cpu.push_back(r.cpuUsPerMessage);
        allocations.push_back(r.allocationsPerMessage);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const Options options(argc, argv);
    const bool quick = options.has("quick");
    const int runs = static_cast<int>(options.number("runs", quick ? 1 : 3));
    std::vector<std::size_t> sizes;
    {
        std::stringstream list(options.text("sizes", "200,2048,16384"));
        for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoul(item));
    }
    auto countFor = [&](std::size_t size) -> long {
        const long n = size <= 256 ? 60000 : size <= 4096 ? 20000 : 4000;
        return quick ? n / 5 : n;
    };
    // Busy threads: ours and the direct peer have three (writer, acknowledgement
    // reader, receiver); the broker path four (publisher's caller, its network
    // thread, the broker, the subscriber's network thread).
    const int cores = coresAllowed();
    const bool brokerRows = !options.has("no-broker") && cores >= 4;

    Broker broker(options);
    Services services;
    Session session("bench-receive");
    if (!session.start(true)) return 1;
    const DeviceKeys keys = services.keys(session.app, session.login, session.reg);

    MqttClient subscriber("bench-receive-sub", broker.port());
    MqttClient publisher("bench-receive-pub", broker.port());
    // The publisher must not be the bound: no limit on its messages in flight.
    mosquitto_max_inflight_messages_set(publisher.handle(), 0);
    if (brokerRows &&
        (!subscriber.start() || !publisher.start() || !subscriber.subscribe("bench/recv/1", 1) ||
         !subscriber.subscribe("bench/recv/0", 0))) {
        std::fprintf(stderr, "mosquitto peer did not start (port %d)\n", broker.port());
        return 1;
    }
    // The fair peer: libmosquitto fed directly, with TCP_NODELAY on its socket
    // and with Nagle's algorithm left on (libmosquitto's default).
    MqttFeeder directFeeder, nagleFeeder;
    MqttClient direct("bench-receive-direct", directFeeder.port(), 240, true);
    MqttClient directNagle("bench-receive-direct-nagle", nagleFeeder.port(), 240, false);
    if (!direct.start() || !directNagle.start()) {
        std::fprintf(stderr, "directly fed mosquitto peer did not connect\n");
        return 1;
    }
    // What the libmosquitto sockets really have, read back from the kernel.
    auto noDelayOf = [](MqttClient& c) {
        int value = -1;
        socklen_t length = sizeof value;
        if (::getsockopt(mosquitto_socket(c.handle()), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0)
            return -1;
        return value != 0 ? 1 : 0;
    };
    const int directNoDelay = noDelayOf(direct), nagleNoDelay = noDelayOf(directNagle);

    long nextId = 1;
    std::map<std::size_t, Series> feeder, emulatorRuns, qos1, qos0, fed, fedNagle;
    std::map<std::size_t, Floor> floors;
    std::map<std::size_t, double> mqttFloors;
    // The feeder first (log in to it), then the emulator's push server.
    session.disconnect();
    services.useFeeder();
    if (!session.connect()) return 1;
    // --client-nagle: Nagle's algorithm back on for the client's socket, to
    // weigh what TCP_NODELAY costs in CPU per message.
    if (options.has("client-nagle") && !setClientNoDelay(services.feed().port(), 0))
        std::fprintf(stderr, "client socket not found\n");
    for (std::size_t size : sizes) {
        const long n = countFor(size);
        const std::string payload = payloadOf(size, static_cast<unsigned>(size));
        floors[size] = measureFloor(keys, size, n, kWindow, kWindow / 4, runs);
        mqttFloors[size] =
            mqttCopyFloorUs(mqttPublish("bench/recv/1", 1, payload).size(), n, kWindow, kWindow / 4, runs);
        // Every side warms up alike: a tenth of a run each before the first
        // measured one.
        receiveFromFeeder(services, session, keys, size, n / 10, nextId);
        receiveDirect(directFeeder, direct, size, n / 10);
        receiveDirect(nagleFeeder, directNagle, size, n / 10);
        if (brokerRows) {
            receiveFromBroker(publisher, subscriber, "bench/recv/1", size, n / 10);
            receiveFromBroker(publisher, subscriber, "bench/recv/0", size, n / 10);
        }
        for (int r = 0; r < runs; ++r) {
            feeder[size].add(receiveFromFeeder(services, session, keys, size, n, nextId));
            fed[size].add(receiveDirect(directFeeder, direct, size, n));
            fedNagle[size].add(receiveDirect(nagleFeeder, directNagle, size, n));
            if (brokerRows) {
                qos1[size].add(receiveFromBroker(publisher, subscriber, "bench/recv/1", size, n));
                qos0[size].add(receiveFromBroker(publisher, subscriber, "bench/recv/0", size, n));
            }
        }
    }
    session.disconnect();
    services.useEmulator();
    int device = 0;
    // --no-emulator: the feeder and the peers only.
    for (std::size_t size : options.has("no-emulator") ? std::vector<std::size_t>() : sizes) {
        const long n = countFor(size);
        for (int r = 0; r < runs; ++r)
            emulatorRuns[size].add(
                receiveFromEmulator(services, "bench-receive-" + std::to_string(++device), size, n, nextId));
    }

    std::printf("### Receive throughput\n\n");
    std::printf(
        "Machine: %s; %s. Median of %d interleaved runs (min-max), each side warmed up alike. The "
        "headline is CPU per message of the receiving thread (getrusage RUSAGE_THREAD inside the "
        "callback: the library's I/O thread for tarvo, the libmosquitto network thread for the peer), "
        "from the first delivery to the last. The fair peer is libmosquitto fed directly: a raw MQTT "
        "3.1.1 feeder writes PUBLISH QoS 1 frames in the same blocks (a quarter window) and window "
        "(%ld messages ahead of the acknowledgements) as our feeder, and reads the PUBACKs. \"x floor\" "
        "is the CPU per message over the floor of that receiver's protocol measured in this run: for "
        "tarvo the crypto floor (OpenSSL doing the message's Base64 + RC4 + AES and the "
        "acknowledgement's AES + RC4 + Base64, contexts fetched once) plus the copy floor (a plain TCP "
        "receiver reading the same bytes in the same blocks and writing the acknowledgements' bytes "
        "back); for MQTT, which has no crypto, the copy floor of its frames. TCP_NODELAY on the "
        "libmosquitto sockets (MOSQ_OPT_TCP_NODELAY before connecting), read back with getsockopt: %d "
        "on the TCP_NODELAY peer, %d on the Nagle one. Allocations are the "
        "receiving thread's over the same span (a counting malloc). Window waits sleep (50 us "
        "steps), never spin.%s\n\n",
        machine().c_str(), coresText().c_str(), runs, kWindow, directNoDelay, nagleNoDelay,
        brokerRows ? " The broker rows (second, labelled) add a broker hop: the broker, busy most of a core, "
                     "is what bounds them."
                   : " The broker rows are left out: they need four busy threads.");
    std::printf(
        "#### Floor\n\n| payload | stanza B | crypto floor us | copy floor us | floor us | MQTT frame copy "
        "floor us |\n|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t size : sizes) {
        const Floor& f = floors[size];
        std::printf("| %zu | %zu | %.2f | %.2f | %.2f | %.2f |\n", size, floorBytes(keys, size).stanza.size(),
                    f.cryptoUs, f.copyUs, f.totalUs(), mqttFloors[size]);
    }
    std::printf(
        "\n#### Receivers\n\n| payload | receiver | messages | CPU us/message | x floor | messages/s | MB/s "
        "| "
        "allocations/message |\n|---:|---|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t size : sizes) {
        const long n = countFor(size);
        const double floorUs = floors[size].totalUs();
        auto row = [&](const char* who, const Series& s, double againstUs) {
            if (s.cpu.empty()) return;
            std::printf("| %zu | %s | %ld | %s | %s | %s | %s | %s |\n", size, who, n,
                        spread(s.cpu, 2).c_str(), timesFloor(median(s.cpu), againstUs).c_str(),
                        spread(s.rate).c_str(), spread(s.mb, 1).c_str(), spread(s.allocations, 1).c_str());
        };
        row("tarvo, feeder, every message acked", feeder[size], floorUs);
        row("tarvo, emulator PushServer, acked", emulatorRuns[size], floorUs);
        row("libmosquitto fed directly, QoS 1, TCP_NODELAY", fed[size], mqttFloors[size]);
        row("libmosquitto fed directly, QoS 1, Nagle on", fedNagle[size], mqttFloors[size]);
        row("second row: libmosquitto through a broker, QoS 1", qos1[size], mqttFloors[size]);
        row("second row: libmosquitto through a broker, QoS 0", qos0[size], mqttFloors[size]);
        auto ratios = [&](const char* who, const Series& peer) {
            if (peer.cpu.empty()) return;
            std::printf("| %zu | **%s** | | **%s** | | **%s** | **%s** | |\n", size, who,
                        ratio(median(feeder[size].cpu), median(peer.cpu)).c_str(),
                        ratio(median(feeder[size].rate), median(peer.rate)).c_str(),
                        ratio(median(feeder[size].mb), median(peer.mb)).c_str());
        };
        ratios("tarvo / libmosquitto direct, TCP_NODELAY", fed[size]);
        ratios("tarvo / libmosquitto direct, Nagle on", fedNagle[size]);
        ratios("second row: tarvo / broker path QoS 1", qos1[size]);
    }
    std::printf("\n");
    // Against the other direct peer too (Nagle on, libmosquitto's default),
    // ahead of the summary lines the program ends with.
    for (std::size_t size : sizes) {
        const double peerRate = median(fedNagle[size].rate), peerCpu = median(fedNagle[size].cpu);
        std::printf("nagle-peer size=%zu rate_x_direct=%.2f cpu_x_direct=%.2f\n", size,
                    peerRate > 0 ? median(feeder[size].rate) / peerRate : 0,
                    peerCpu > 0 ? median(feeder[size].cpu) / peerCpu : 0);
    }
    for (std::size_t size : sizes) {
        const double cpu = median(feeder[size].cpu), floorUs = floors[size].totalUs();
        const double peerRate = median(fed[size].rate), peerCpu = median(fed[size].cpu);
        std::printf(
            "summary size=%zu cpu_us=%.2f floor_us=%.2f x_floor=%.2f rate_x_direct=%.2f cpu_x_direct=%.2f\n",
            size, cpu, floorUs, floorUs > 0 ? cpu / floorUs : 0,
            peerRate > 0 ? median(feeder[size].rate) / peerRate : 0, peerCpu > 0 ? cpu / peerCpu : 0);
    }
    return 0;
}
