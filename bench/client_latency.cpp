// Latency of the whole client: a server pushes messages at a paced rate (1k
// and 10k per second) to a logged-in client that acknowledges each; the
// figure is push (the server's write) to onMessage. The fair peer is a
// libmosquitto client fed directly by our raw MQTT feeder (PUBLISH QoS 1
// frames written at the same pace, PUBACKs read), with TCP_NODELAY on its
// socket and without. Second rows, labelled: a libmosquitto publisher and
// subscriber through a mosquitto broker at QoS 1, as configured by default
// and with TCP_NODELAY everywhere. A last series clears TCP_NODELAY on the
// client's socket from outside (Nagle's algorithm back on) to show what the
// library's setting of it buys. Every pacer sleeps to absolute deadlines
// (clock_nanosleep), so no side has a thread spinning between messages.
// The floor rows: a plain receiver thread blocking in recv on a loopback
// socket, fed the same bytes at the same pace, that timestamps each whole
// message (after the crypto floor's work for our stanzas, or right after the
// read) and writes the acknowledgement's bytes back: what the wake-up, the
// kernel's copy and the protocol's crypto cost, with nothing else on the
// path. Every side runs three busy threads (pacer, receiver, the server's
// reader of acknowledgements). Ends with one "floor" and one "summary"
// line per rate.
//   bench_client_latency [--runs=3] [--quick] [--mqtt-port=P] [--mqtt-nodelay-port=Q] [--size=2048]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "floor.h"
#include "mqtt_feeder.h"
#include "mqtt_peer.h"
#include "whole_client.h"

namespace {

using namespace bench;

struct Figures {
    double median = 0, p99 = 0, p999 = 0;
};

// Pairs the two lists by index, so `received` must be at least as long as `sent`. A 0 in either
// list marks a message without a time stamp and is left out. Of 4000 messages the first 200 are
// skipped, and the nanosecond differences become microseconds.
Figures figuresOf(const std::vector<std::int64_t>& sent, const std::vector<std::int64_t>& received) {
    std::vector<double> us;
    // The first 5% warm the path up.
    for (std::size_t i = sent.size() / 20; i < sent.size(); ++i)
        if (received[i] > 0 && sent[i] > 0) us.push_back((received[i] - sent[i]) / 1000.0);
    // A warning only: the percentiles are still taken from what did arrive. For 4000 messages,
    // 3800 can be timed at most and fewer than 3600 triggers it.
    if (us.size() < sent.size() * 9 / 10)
        std::fprintf(stderr, "only %zu of %zu messages timed\n", us.size(), sent.size());
    return Figures{percentile(us, 50), percentile(us, 99), percentile(us, 99.9)};
}

// Both figures start from the same send stamps; they differ in whether the client's callback or
// the server's reading of the ack ends the interval.
struct OurRun {
    Figures delivery;
    Figures ackRoundTrip;
};

OurRun ours(Services& services, Session& session, const DeviceKeys& keys, std::size_t size, int rate,
            double seconds, long& nextId) {
    const long count = static_cast<long>(rate * seconds);
    const std::string payload = payloadOf(size, 7);
    const long first = nextId;
    std::vector<std::string> stanzas;
    stanzas.reserve(count);
    for (long i = 0; i < count; ++i, ++nextId)
        stanzas.push_back(
            pushStanza(keys, "m" + std::to_string(nextId), payload, static_cast<std::int32_t>(nextId)));
    std::vector<std::int64_t> sent(count, 0), received(count, 0);
    std::atomic<long> delivered{0};
    session.handler.m_onMessage = [&](const tarvo::TarvoMessage& m) {
        const long i = indexOf(m.m_messageId) - first;
        if (i >= 0 && i < count) received[i] = nowNs();
        ++delivered;
    };
    services.feed().recordAcks(count);
    const std::int64_t period = 1000000000LL / rate;
    const std::int64_t start = nowNs() + 1000000;
    for (long i = 0; i < count; ++i) {
        sleepUntil(start + i * period);
        sent[i] = nowNs();
        services.feed().write(stanzas[i]);
    }
    for (int i = 0; i < 1000 && (delivered < count || services.feed().acks() < count); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    session.handler.m_onMessage = nullptr;
    OurRun r;
    r.delivery = figuresOf(sent, received);
    r.ackRoundTrip = figuresOf(sent, services.feed().ackTimes());
    return r;
}

Figures peer(MqttClient& publisher, MqttClient& subscriber, std::size_t size, int rate, double seconds) {
    const long count = static_cast<long>(rate * seconds);
    std::string payload = payloadOf(size, 7);
    std::vector<std::int64_t> sent(count, 0), received(count, 0);
    std::atomic<long> delivered{0};
    subscriber.m_onMessage = [&](const mosquitto_message* m) {
        long i = -1;
        if (m->payloadlen >= static_cast<int>(sizeof i)) std::memcpy(&i, m->payload, sizeof i);
        if (i >= 0 && i < count) received[i] = nowNs();
        ++delivered;
    };
    const std::int64_t period = 1000000000LL / rate;
    const std::int64_t start = nowNs() + 1000000;
    for (long i = 0; i < count; ++i) {
        std::memcpy(&payload[0], &i, sizeof i);
        sleepUntil(start + i * period);
        sent[i] = nowNs();
        publisher.publish("bench/latency", payload.data(), static_cast<int>(payload.size()), 1);
    }
    for (int i = 0; i < 1000 && delivered < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    subscriber.m_onMessage = nullptr;
    return figuresOf(sent, received);
}

// The floor: the pacer writes `message` per period onto a loopback socket
// (TCP_NODELAY on both ends); a receiver thread blocking in recv times each
// whole message, after `crypto`'s work for it when given, and writes
// `ackBytes` back per message, one write per read; a third thread reads
// those, as the servers' readers do.
Figures floorRun(const std::string& message, std::size_t ackBytes, CryptoFloor* crypto, const FloorBytes& f,
                 int rate, double seconds) {
    const long count = static_cast<long>(rate * seconds);
    unsigned short port = 0;
    const int listener = listenLoopback(1, port);
    const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (listener < 0 || ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("floor connect");
        return Figures();
    }
    const int receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(receiver, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::int64_t> sent(count, 0), received(count, 0);
    std::thread ackReader([&] {
        std::vector<char> buffer(64 * 1024);
        std::size_t bytes = 0;
        while (bytes < ackBytes * static_cast<std::size_t>(count)) {
            const ssize_t n = ::recv(sender, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            bytes += static_cast<std::size_t>(n);
        }
    });
    std::thread reader([&] {
        std::vector<char> buffer(64 * 1024);
        const std::string acks(ackBytes * 64, 'a');
        volatile unsigned sink = 0;
        std::size_t bytes = 0;
        long done = 0;
        while (done < count) {
            const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            bytes += static_cast<std::size_t>(n);
            const long complete = std::min(count, static_cast<long>(bytes / message.size()));
            std::size_t owed = static_cast<std::size_t>(complete - done) * ackBytes;
            for (; done < complete; ++done) {
                if (crypto) sink = sink + crypto->message(f);
                received[done] = nowNs();
            }
            while (owed > 0) {
                const ssize_t w = ::send(receiver, acks.data(), std::min(owed, acks.size()), MSG_NOSIGNAL);
                if (w <= 0) return;
                owed -= static_cast<std::size_t>(w);
            }
        }
    });
    const std::int64_t period = 1000000000LL / rate;
    const std::int64_t start = nowNs() + 1000000;
    for (long i = 0; i < count; ++i) {
        sleepUntil(start + i * period);
        sent[i] = nowNs();
        std::size_t written = 0;
        while (written < message.size()) {
            const ssize_t w =
                ::send(sender, message.data() + written, message.size() - written, MSG_NOSIGNAL);
            if (w <= 0) break;
            written += static_cast<std::size_t>(w);
        }
    }
    reader.join();
    // The receiver's end of file ends the acknowledgements' reader, also when
    // the receiver stopped early.
    ::shutdown(receiver, SHUT_WR);
    ackReader.join();
    ::close(sender);
    ::close(receiver);
    return figuresOf(sent, received);
}

// The directly fed peer: one PUBLISH QoS 1 frame per period, written by the
// pacer thread straight onto the libmosquitto client's socket.
Figures direct(MqttFeeder& feeder, MqttClient& receiver, std::size_t size, int rate, double seconds) {
    const long count = static_cast<long>(rate * seconds);
    std::string payload = payloadOf(size, 7);
    std::vector<std::string> frames;
    frames.reserve(count);
    for (long i = 0; i < count; ++i) {
        std::memcpy(&payload[0], &i, sizeof i);
        frames.push_back(mqttPublish("bench/latency", static_cast<std::uint16_t>(i % 65535 + 1), payload));
    }
    std::vector<std::int64_t> sent(count, 0), received(count, 0);
    std::atomic<long> delivered{0};
    receiver.m_onMessage = [&](const mosquitto_message* m) {
        long i = -1;
        if (m->payloadlen >= static_cast<int>(sizeof i)) std::memcpy(&i, m->payload, sizeof i);
        if (i >= 0 && i < count) received[i] = nowNs();
        ++delivered;
    };
    feeder.resetAcks();
    const std::int64_t period = 1000000000LL / rate;
    const std::int64_t start = nowNs() + 1000000;
    for (long i = 0; i < count; ++i) {
        sleepUntil(start + i * period);
        sent[i] = nowNs();
        feeder.write(frames[i]);
    }
    for (int i = 0; i < 1000 && (delivered < count || feeder.acks() < count); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    receiver.m_onMessage = nullptr;
    return figuresOf(sent, received);
}

// Holds one value per run for each percentile, from which the table takes the median and the
// range.
struct Series {
    std::vector<double> median, p99, p999;
    void add(const Figures& f) {
        median.push_back(f.median);
        p99.push_back(f.p99);
        p999.push_back(f.p999);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const Options options(argc, argv);
    const bool quick = options.has("quick");
    const int runs = static_cast<int>(options.number("runs", quick ? 1 : 3));
    const std::size_t size = static_cast<std::size_t>(options.number("size", 2048));
    const int rates[] = {1000, 10000};
    auto secondsFor = [&](int rate) { return quick ? 1.0 : rate >= 10000 ? 2.0 : 4.0; };

    Broker broker(options);
    Broker fastBroker(options, true);
    Services services;
    Session session("bench-latency");
    if (!session.start(true)) return 1;
    const DeviceKeys keys = services.keys(session.app, session.login, session.reg);
    session.disconnect();
    services.useFeeder();
    if (!session.connect()) return 1;

    MqttClient subscriber("bench-latency-sub", broker.port());
    MqttClient publisher("bench-latency-pub", broker.port());
    MqttClient fastSubscriber("bench-latency-fast-sub", fastBroker.port(), 240, true);
    MqttClient fastPublisher("bench-latency-fast-pub", fastBroker.port(), 240, true);
    if (!subscriber.start() || !publisher.start() || !subscriber.subscribe("bench/latency", 1) ||
        !fastSubscriber.start() || !fastPublisher.start() || !fastSubscriber.subscribe("bench/latency", 1)) {
        std::fprintf(stderr, "mosquitto peer did not start (port %d)\n", broker.port());
        return 1;
    }
    MqttFeeder directFeeder, nagleFeeder;
    MqttClient directClient("bench-latency-direct", directFeeder.port(), 240, true);
    MqttClient nagleClient("bench-latency-direct-nagle", nagleFeeder.port(), 240, false);
    if (!directClient.start() || !nagleClient.start()) {
        std::fprintf(stderr, "directly fed mosquitto peer did not connect\n");
        return 1;
    }

    const FloorBytes floorBytesOf = floorBytes(keys, size);
    CryptoFloor crypto(floorBytesOf);
    if (!crypto.ok()) return 1;
    std::string payload = payloadOf(size, 7);
    const std::string frame = mqttPublish("bench/latency", 1, payload);
    const std::size_t ackStanza = floorBytesOf.ackStanzaBytes;
    auto floorOurs = [&](int rate, double seconds, bool withCrypto) {
        return floorRun(floorBytesOf.stanza, ackStanza, withCrypto ? &crypto : nullptr, floorBytesOf, rate,
                        seconds);
    };

    long nextId = 1;
    std::map<int, Series> plain, plainAck, nagle, nagleAck, mqtt, mqttFast, fed, fedNagle;
    std::map<int, Series> floorCopy, floorCrypto, floorMqtt;
    ours(services, session, keys, size, 1000, 0.5, nextId);  // warm-up
    direct(directFeeder, directClient, size, 1000, 0.5);
    direct(nagleFeeder, nagleClient, size, 1000, 0.5);
    floorOurs(1000, 0.5, true);
    for (int r = 0; r < runs; ++r) {
        for (int rate : rates) {
            const OurRun o = ours(services, session, keys, size, rate, secondsFor(rate), nextId);
            plain[rate].add(o.delivery);
            plainAck[rate].add(o.ackRoundTrip);
            fed[rate].add(direct(directFeeder, directClient, size, rate, secondsFor(rate)));
            fedNagle[rate].add(direct(nagleFeeder, nagleClient, size, rate, secondsFor(rate)));
            mqtt[rate].add(peer(publisher, subscriber, size, rate, secondsFor(rate)));
            mqttFast[rate].add(peer(fastPublisher, fastSubscriber, size, rate, secondsFor(rate)));
            floorCrypto[rate].add(floorOurs(rate, secondsFor(rate), true));
            floorCopy[rate].add(floorOurs(rate, secondsFor(rate), false));
            floorMqtt[rate].add(floorRun(frame, 4, nullptr, floorBytesOf, rate, secondsFor(rate)));
        }
    }
    // The same client connection with Nagle's algorithm switched back on.
    if (!setClientNoDelay(services.feed().port(), 0)) std::fprintf(stderr, "client socket not found\n");
    for (int r = 0; r < runs; ++r) {
        for (int rate : rates) {
            const OurRun o = ours(services, session, keys, size, rate, secondsFor(rate), nextId);
            nagle[rate].add(o.delivery);
            nagleAck[rate].add(o.ackRoundTrip);
        }
    }

    std::printf("### Latency\n\n");
    std::printf(
        "Machine: %s; %s. Payload %zu B, paced pushes: the pacer sleeps to absolute deadlines "
        "(clock_nanosleep), never spins. Microseconds from the server's write (the feeder's write "
        "for tarvo and for libmosquitto fed directly; for the broker path the publisher's "
        "mosquitto_publish call) to the receiver's callback. The fair peer is libmosquitto fed "
        "directly by a raw MQTT feeder (PUBLISH QoS 1, PUBACKs read); the broker rows are second "
        "rows. The floor rows are a plain receiver blocking in recv, fed the same bytes at the same pace, "
        "timing each message after its read (and, for our stanza, after the crypto floor: the message's "
        "Base64, RC4 and AES and the acknowledgement's AES, RC4 and Base64); every side has three busy "
        "threads (pacer, receiver, the server's reader of acknowledgements). The first 5%% of each run are "
        "left out. Median of %d interleaved runs (min-max) of each "
        "run's percentile.\n\n",
        machine().c_str(), coresText().c_str(), size, runs);
    std::printf("| rate/s | receiver | median us | p99 us | p99.9 us |\n|---:|---|---:|---:|---:|\n");
    for (int rate : rates) {
        auto row = [&](const char* who, const Series& s) {
            std::printf("| %d | %s | %s | %s | %s |\n", rate, who, spread(s.median, 1).c_str(),
                        spread(s.p99, 1).c_str(), spread(s.p999, 1).c_str());
        };
        auto ratios = [&](const char* who, const Series& a, const Series& b) {
            std::printf("| %d | **%s** | **%s** | **%s** | **%s** |\n", rate, who,
                        ratio(median(a.median), median(b.median)).c_str(),
                        ratio(median(a.p99), median(b.p99)).c_str(),
                        ratio(median(a.p999), median(b.p999)).c_str());
        };
        row("tarvo, every message acked", plain[rate]);
        row("libmosquitto fed directly, QoS 1, TCP_NODELAY", fed[rate]);
        row("libmosquitto fed directly, QoS 1, Nagle on", fedNagle[rate]);
        ratios("tarvo / libmosquitto direct, TCP_NODELAY", plain[rate], fed[rate]);
        ratios("tarvo / libmosquitto direct, Nagle on", plain[rate], fedNagle[rate]);
        row("second row: broker path, QoS 1, default configuration", mqtt[rate]);
        row("second row: broker path, QoS 1, TCP_NODELAY on broker and clients", mqttFast[rate]);
        ratios("second row: tarvo / broker path default", plain[rate], mqtt[rate]);
        ratios("second row: tarvo / broker path TCP_NODELAY", plain[rate], mqttFast[rate]);
        row("tarvo: push to its ack read by the server", plainAck[rate]);
        row("tarvo with Nagle (TCP_NODELAY cleared): to onMessage", nagle[rate]);
        row("tarvo with Nagle: push to its ack read by the server", nagleAck[rate]);
        row("floor: plain receiver, our stanza, read + the crypto floor", floorCrypto[rate]);
        row("floor: plain receiver, our stanza, read only", floorCopy[rate]);
        row("floor: plain receiver, the MQTT frame, read only", floorMqtt[rate]);
        ratios("tarvo / its floor (read + crypto)", plain[rate], floorCrypto[rate]);
        ratios("libmosquitto direct, TCP_NODELAY / its floor (read only)", fed[rate], floorMqtt[rate]);
        ratios("floor (read + crypto) / libmosquitto direct, TCP_NODELAY", floorCrypto[rate], fed[rate]);
    }
    std::printf("\n");
    for (int rate : rates) {
        const double p99 = median(plain[rate].p99), peer = median(fedNagle[rate].p99);
        std::printf("nagle-peer rate=%d p99_x_direct=%.2f\n", rate, peer > 0 ? p99 / peer : 0);
    }
    for (int rate : rates) {
        const double p99 = median(floorCrypto[rate].p99), peer = median(fed[rate].p99);
        std::printf(
            "floor rate=%d p99_us=%.1f median_us=%.1f p99_x_direct=%.2f copy_p99_us=%.1f "
            "mqtt_copy_p99_us=%.1f\n",
            rate, p99, median(floorCrypto[rate].median), peer > 0 ? p99 / peer : 0,
            median(floorCopy[rate].p99), median(floorMqtt[rate].p99));
    }
    for (int rate : rates) {
        const double p99 = median(plain[rate].p99), peer = median(fed[rate].p99);
        std::printf("summary rate=%d p99_us=%.1f p99_x_direct=%.2f\n", rate, p99, peer > 0 ? p99 / peer : 0);
    }
    return 0;
}
