// The peer of the whole-client benchmarks: a mosquitto broker on loopback
// and libmosquitto clients (subscriber, publisher) with waitable counters.
#ifndef TARVO_BENCH_MQTT_PEER_H
#define TARVO_BENCH_MQTT_PEER_H

#include <mosquitto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "whole_client.h"

namespace bench {

// The broker the peer figures go through. With --mqtt-port=P (bench/run.sh
// starts one with a temporary configuration) that broker is used; otherwise
// one is started here with the same configuration and stopped at the end.
// The low-latency variant (--mqtt-nodelay-port) sets TCP_NODELAY on the
// broker's sockets, as a user tuning mosquitto for latency would.
class Broker {
public:
    explicit Broker(const Options& options, bool noDelay = false) {
        mosquitto_lib_init();
        const char* option = noDelay ? "mqtt-nodelay-port" : "mqtt-port";
        if (options.has(option)) {
            m_port = static_cast<int>(options.number(option, 1883));
            return;
        }
        // A port the kernel has just found free; a broker that still cannot
        // bind it (taken meanwhile by another process) exits, and the next
        // attempt takes another one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (startOnFreePort(noDelay)) return;
        }
        std::fprintf(stderr, "mosquitto did not start on port %d\n", m_port);
    }
    ~Broker() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            std::remove(m_config.c_str());
        }
        mosquitto_lib_cleanup();
    }
    int port() const { return m_port; }

    // The broker's configuration: defaults except that queued QoS 1 messages
    // are never dropped (a subscriber that falls behind would otherwise lose
    // them beyond 1000 and the count would never be reached).
    static std::string config(int port) {
        return "listener " + std::to_string(port) +
               " 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\nlog_dest none\n";
    }

private:
    // Starts the broker with the configuration on a free port; true once a
    // client can connect, false (the broker stopped) otherwise.
    bool startOnFreePort(bool noDelay) {
        unsigned short port = 0;
        const int probe = listenLoopback(1, port);
        if (probe < 0) return false;
        ::close(probe);
        m_port = port;
        m_config = "/tmp/tarvo-bench-mosquitto-" + std::to_string(::getpid()) + (noDelay ? "-nodelay" : "") +
                   ".conf";
        if (FILE* f = std::fopen(m_config.c_str(), "w")) {
            std::fprintf(f, "%s%s", config(m_port).c_str(), noDelay ? "set_tcp_nodelay true\n" : "");
            std::fclose(f);
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execlp("mosquitto", "mosquitto", "-c", m_config.c_str(), static_cast<char*>(nullptr));
            std::perror("mosquitto");
            ::_exit(127);
        }
        // Ready when a client can connect; gone when the broker has exited.
        for (int i = 0; i < 100; ++i) {
            mosquitto* client = mosquitto_new(nullptr, true, nullptr);
            const int rc = mosquitto_connect(client, "127.0.0.1", m_port, 10);
            mosquitto_destroy(client);
            if (rc == MOSQ_ERR_SUCCESS) return true;
            if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        std::remove(m_config.c_str());
        return false;
    }

    int m_port = 0;
    pid_t m_pid = -1;
    std::string m_config;
};

// One libmosquitto client on its own network thread (mosquitto_loop_start),
// as an application would run it. Callbacks run on that thread.
class MqttClient {
public:
    MqttClient(const std::string& id, int port, int keepAlive = 240, bool noDelay = false) {
        m_mosq = mosquitto_new(id.c_str(), true, this);
        if (noDelay) mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(
            m_mosq, [](mosquitto*, void* self, int rc) { static_cast<MqttClient*>(self)->connected(rc); });
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* me = static_cast<MqttClient*>(self);
            if (me->m_onMessage) me->m_onMessage(m);
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<MqttClient*>(self)->answered();
        });
        mosquitto_publish_callback_set(
            m_mosq, [](mosquitto*, void* self, int) { static_cast<MqttClient*>(self)->answered(); });
        m_port = port;
        m_keepAlive = keepAlive;
    }
    ~MqttClient() {
        if (m_started) {
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_stop(m_mosq, false);
        }
        mosquitto_destroy(m_mosq);
    }

    // Connects and starts the network thread; true once the broker accepted.
    bool start() {
        if (mosquitto_connect(m_mosq, "127.0.0.1", m_port, m_keepAlive) != MOSQ_ERR_SUCCESS) return false;
        mosquitto_loop_start(m_mosq);
        m_started = true;
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_connects > 0; });
    }
    // Starts connecting and the network thread without waiting, so that many
    // clients connect at once; waitConnected() waits for the broker's answer.
    bool startAsync() {
        if (mosquitto_connect_async(m_mosq, "127.0.0.1", m_port, m_keepAlive) != MOSQ_ERR_SUCCESS)
            return false;
        m_started = mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
        return m_started;
    }
    bool waitConnected(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_connects > 0; });
    }
    bool subscribe(const std::string& topic, int qos) {
        const long before = m_answers.load();
        if (mosquitto_subscribe(m_mosq, nullptr, topic.c_str(), qos) != MOSQ_ERR_SUCCESS) return false;
        return waitAnswers(before + 1);
    }
    int publish(const std::string& topic, const void* data, int size, int qos) {
        return mosquitto_publish(m_mosq, nullptr, topic.c_str(), size, data, qos, false);
    }
    bool waitAnswers(long count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_answers.load() >= count; });
    }

    mosquitto* handle() { return m_mosq; }
    // SUBACKs and PUBACKs (QoS 1) received, or QoS 0 publishes written.
    std::atomic<long> m_answers{0};
    std::function<void(const mosquitto_message*)> m_onMessage;

private:
    void connected(int rc) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (rc == 0) ++m_connects;
        m_cv.notify_all();
    }
    void answered() {
        ++m_answers;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cv.notify_all();
    }

    mosquitto* m_mosq = nullptr;
    int m_port = 0;
    int m_keepAlive = 240;
    bool m_started = false;
    int m_connects = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

}  // namespace bench

#endif  // TARVO_BENCH_MQTT_PEER_H
