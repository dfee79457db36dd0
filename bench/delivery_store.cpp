// The delivery store's cost per received message: one logged-in client is fed
// N messages (2 KB by default) by a scripted server, at most a window ahead of
// the acknowledgements, once in the default mode and once with a delivery
// store, alternating, in the same run. The figure is the CPU time of the
// client's I/O thread (where the store works) from the first delivery to the
// last acknowledgement, per message; the default mode is the floor the store
// is weighed against. The fsyncs are counted in the process (this program's
// fsync and fdatasync stand in for the C library's); writes with strace:
//   strace -f -c -e trace=fsync,fdatasync,pwrite64 bench_delivery_store --only=store
//   bench_delivery_store [--runs=5] [--messages=20000] [--size=2048] [--only=default|store]
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "whole_client.h"

namespace {
std::atomic<long> s_syncs{0};
}  // namespace

// SQLite's calls reach these before the C library's.
extern "C" __attribute__((visibility("default"))) int fsync(int fd) noexcept {
    ++s_syncs;
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) noexcept {
    ++s_syncs;
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

using namespace bench;

const long kWindow = 1000;

struct Run {
    double cpuUsPerMessage = 0;
    double messagesPerSecond = 0;
    double syncsPerMessage = 0;
    long received = 0;
};

std::int64_t clockUs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The I/O thread's CPU clock, taken inside the first callback.
struct Probe {
    std::atomic<long> count{0};
    clockid_t clock{};
    std::int64_t cpuFirst = 0;
    std::int64_t wallFirst = 0;
    void delivered() {
        if (++count == 1) {
            pthread_getcpuclockid(pthread_self(), &clock);
            cpuFirst = clockUs(clock);
            wallFirst = nowNs();
        }
    }
};

Run receive(Services& services, const std::string& deviceId, const std::string& store, std::size_t size,
            long count, long& nextId) {
    tarvo::PushSettings settings = tarvo::pushSettings();
    settings.m_deliveryStore = store;
    tarvo::setPushSettings(settings);
    services.useEmulator();
    Run r;
    long syncsBefore = 0;
    {
        // Registered with the emulator, then logged in to the feeder.
        Session session(deviceId);
        if (!session.start(true) || !session.disconnect()) return r;
        services.useFeeder();
        if (!session.connect()) return r;
        const DeviceKeys keys = services.keys(session.app, session.login, session.reg);
        const long blockMessages = kWindow / 4;
        std::vector<std::string> blocks(1);
        const std::string payload = payloadOf(size, static_cast<unsigned>(size));
        for (long i = 0; i < count; ++i) {
            if (i > 0 && i % blockMessages == 0) blocks.emplace_back();
            const long id = nextId++;
            blocks.back() +=
                pushStanza(keys, "m" + std::to_string(id), payload, static_cast<std::int32_t>(id));
        }
        Probe probe;
        session.handler.m_onMessage = [&](const tarvo::TarvoMessage&) { probe.delivered(); };
        services.feed().recordAcks(0);
        syncsBefore = s_syncs.load();
        long written = 0;
        for (const auto& block : blocks) {
            while (written - services.feed().acks() > kWindow - blockMessages) std::this_thread::yield();
            services.feed().write(block);
            written += blockMessages;
        }
        for (int i = 0; i < 24000 && services.feed().acks() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        r.received = probe.count.load();
        if (services.feed().acks() >= count && r.received == count) {
            r.cpuUsPerMessage = static_cast<double>(clockUs(probe.clock) - probe.cpuFirst) / count;
            r.messagesPerSecond = count / ((nowNs() - probe.wallFirst) / 1e9);
        } else {
            std::fprintf(stderr, "run: %ld of %ld delivered, %ld acknowledged\n", r.received, count,
                         services.feed().acks());
        }
        session.handler.m_onMessage = nullptr;
    }
    // With the client's end: the store's last commit and checkpoint.
    if (r.cpuUsPerMessage > 0) r.syncsPerMessage = static_cast<double>(s_syncs.load() - syncsBefore) / count;
    settings.m_deliveryStore.clear();
    tarvo::setPushSettings(settings);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options(argc, argv);
    const int runs = static_cast<int>(options.number("runs", 5));
    const long messages = options.number("messages", 20000);
    const std::size_t size = static_cast<std::size_t>(options.number("size", 2048));
    const std::string only = options.text("only");
    char folder[] = "/tmp/tarvo-bench-store-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    Services services;
    long nextId = 1;
    std::vector<double> plainCpu, storeCpu, plainRate, storeRate, plainSyncs, storeSyncs;
    for (int run = 0; run < runs; ++run) {
        if (only.empty() || only == "default") {
            const Run r = receive(services, "plain-" + std::to_string(run), "", size, messages, nextId);
            plainCpu.push_back(r.cpuUsPerMessage);
            plainRate.push_back(r.messagesPerSecond);
            plainSyncs.push_back(r.syncsPerMessage);
        }
        if (only.empty() || only == "store") {
            // A fresh file per run, so that every run writes the same.
            const std::string store = std::string(folder) + "/store-" + std::to_string(run) + ".db";
            const Run r = receive(services, "store-" + std::to_string(run), store, size, messages, nextId);
            storeCpu.push_back(r.cpuUsPerMessage);
            storeRate.push_back(r.messagesPerSecond);
            storeSyncs.push_back(r.syncsPerMessage);
            for (const char* suffix : {"", "-wal", "-shm", "-handled"}) std::remove((store + suffix).c_str());
        }
    }
    ::rmdir(folder);
    std::printf("machine: %s\n", machine().c_str());
    std::printf("%ld messages of %zu bytes per run, %d runs (median, min-max)\n\n", messages, size, runs);
    std::printf(
        "| mode | I/O thread CPU µs per message | messages/s | fsyncs per message |\n|---|---|---|---|\n");
    if (!plainCpu.empty())
        std::printf("| default | %s | %s | %s |\n", spread(plainCpu, 2).c_str(), spread(plainRate).c_str(),
                    spread(plainSyncs, 5).c_str());
    if (!storeCpu.empty())
        std::printf("| delivery store | %s | %s | %s |\n", spread(storeCpu, 2).c_str(),
                    spread(storeRate).c_str(), spread(storeSyncs, 5).c_str());
    if (!plainCpu.empty() && !storeCpu.empty())
        std::printf("\nstore / default CPU per message: %s\n",
                    ratio(median(storeCpu), median(plainCpu)).c_str());
    return 0;
}
