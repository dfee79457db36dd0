// Sending with the whole client: subscribe/setAlias actions issued from one
// host thread and from 8 host threads to one logged-in client, against a
// push server (the feeder) that answers every action. Two figures: how fast
// the host's calls return (actions issued per second) and how fast the
// answers come back (every onSubscribe/onSetAlias). Peer: one libmosquitto
// client, mosquitto_subscribe and QoS 1 mosquitto_publish alternating, to
// their SUBACK/PUBACK.
//   bench_client_send [--runs=3] [--quick] [--mqtt-port=P] [--actions=2000]
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_peer.h"
#include "whole_client.h"

namespace {

using namespace bench;

struct Run {
    double issued = 0;    // actions per second until the last call returned
    double answered = 0;  // actions per second until the last answer arrived
};

// Runs `threads` host threads that together make `count` calls of `act(i)`
// and waits until `answers()` reaches `count` more than before.
Run drive(int threads, long count, const std::function<void(long)>& act, const std::function<long()>& answers,
          const std::function<bool(long)>& waitAnswers) {
    const long before = answers();
    std::atomic<int> started{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ++started;
            while (!go) std::this_thread::yield();
            for (long i = t; i < count; i += threads) act(i);
        });
    }
    while (started < threads) std::this_thread::yield();
    const std::int64_t start = nowNs();
    go = true;
    for (auto& th : pool) th.join();
    const std::int64_t issued = nowNs();
    Run r;
    r.issued = count / ((issued - start) / 1e9);
    if (!waitAnswers(before + count)) {
        std::fprintf(stderr, "only %ld of %ld answers\n", answers() - before, count);
        return r;
    }
    r.answered = count / ((nowNs() - start) / 1e9);
    return r;
}

// Topics and aliases cycle through a small set, as an application's do.
const char* const kNames[] = {"news", "sport", "weather", "music", "tech", "travel", "food", "games"};

Run ours(Session& session, int threads, long count) {
    return drive(
        threads, count,
        [&](long i) {
            const std::string name = kNames[(i / 2) % 8];
            if (i % 2 == 0)
                session.client->subscribe(name, "");
            else
                session.client->setAlias(name, "");
        },
        [&] { return session.handler.m_actionResults.load(); },
        [&](long target) {
            return session.handler.waitFor([&] { return session.handler.m_actionResults.load() >= target; },
                                           std::chrono::seconds(60));
        });
}

Run peer(MqttClient& client, int threads, long count) {
    const std::string payload = "x";
    return drive(
        threads, count,
        [&](long i) {
            const std::string name = std::string("bench/send/") + kNames[(i / 2) % 8];
            if (i % 2 == 0)
                mosquitto_subscribe(client.handle(), nullptr, name.c_str(), 1);
            else
                client.publish(name, payload.data(), static_cast<int>(payload.size()), 1);
        },
        [&] { return client.m_answers.load(); }, [&](long target) { return client.waitAnswers(target); });
}

}  // namespace

int main(int argc, char** argv) {
    const Options options(argc, argv);
    const bool quick = options.has("quick");
    const int runs = static_cast<int>(options.number("runs", quick ? 1 : 3));
    const long count = options.number("actions", quick ? 2000 : 20000);
    const int threadCounts[] = {1, 8};

    Broker broker(options);
    Services services;
    std::map<int, std::vector<double>> ourIssued, ourAnswered, peerIssued, peerAnswered;
    MqttClient mqtt("bench-send", broker.port());
    mosquitto_max_inflight_messages_set(mqtt.handle(), 0);
    if (!mqtt.start()) {
        std::fprintf(stderr, "mosquitto peer did not start (port %d)\n", broker.port());
        return 1;
    }
    // Logged in to the feeder, which answers without keeping anything: the
    // emulator's push server keeps every action a device sent and copies that
    // record while answering, which bounds the answers by the server.
    Session session("bench-send");
    if (!session.start(true)) return 1;
    session.disconnect();
    services.useFeeder();
    services.feed().answerActions(services.keys(session.app, session.login, session.reg));
    if (!session.connect()) return 1;
    ours(session, 1, count / 10);  // warm-up
    for (int r = 0; r < runs; ++r) {
        for (int threads : threadCounts) {
            const Run o = ours(session, threads, count);
            ourIssued[threads].push_back(o.issued);
            if (o.answered > 0) ourAnswered[threads].push_back(o.answered);
            const Run p = peer(mqtt, threads, count);
            peerIssued[threads].push_back(p.issued);
            if (p.answered > 0) peerAnswered[threads].push_back(p.answered);
        }
    }

    std::printf("### Sending\n\n");
    std::printf(
        "Machine: %s. %ld actions per run (subscribe and setAlias alternating over 8 names; for "
        "mosquitto, subscribe and QoS 1 publish), median of %d runs (min-max), actions per second. "
        "*Issued*: until the last host call returned; *answered*: until the last result callback "
        "(onSubscribe/onSetAlias; SUBACK/PUBACK).\n\n",
        machine().c_str(), count, runs);
    std::printf(
        "| host threads | figure | tarvo | mosquitto | tarvo / mosquitto |\n|---:|---|---:|---:|---:|\n");
    for (int threads : threadCounts) {
        std::printf("| %d | issued/s | %s | %s | %s |\n", threads, spread(ourIssued[threads]).c_str(),
                    spread(peerIssued[threads]).c_str(),
                    ratio(median(ourIssued[threads]), median(peerIssued[threads])).c_str());
        std::printf("| %d | answered/s | %s | %s | %s |\n", threads, spread(ourAnswered[threads]).c_str(),
                    spread(peerAnswered[threads]).c_str(),
                    ratio(median(ourAnswered[threads]), median(peerAnswered[threads])).c_str());
    }
    std::printf("\n");
    return 0;
}
