// The directly fed MQTT peer: a raw MQTT 3.1.1 server of our own that a
// libmosquitto client connects to, which writes prepared PUBLISH QoS 1 frames
// straight from the calling thread onto the socket (blocking), as the push
// feeder writes stanzas, and counts the PUBACKs on a reader thread. No
// broker stands between the writer and the libmosquitto receiver, so the
// receiver is what bounds the rate, as for our client against the feeder.
#ifndef TARVO_BENCH_MQTT_FEEDER_H
#define TARVO_BENCH_MQTT_FEEDER_H

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "whole_client.h"

namespace bench {

// One PUBLISH QoS 1 frame (fixed header 0x32, remaining length, topic,
// packet id, payload).
inline std::string mqttPublish(const std::string& topic, std::uint16_t packetId, const std::string& payload) {
    std::string frame(1, '\x32');
    std::size_t remaining = 2 + topic.size() + 2 + payload.size();
    do {
        unsigned char byte = remaining % 128;
        remaining /= 128;
        if (remaining > 0) byte |= 0x80;
        frame += static_cast<char>(byte);
    } while (remaining > 0);
    frame += static_cast<char>(topic.size() >> 8);
    frame += static_cast<char>(topic.size() & 0xff);
    frame += topic;
    frame += static_cast<char>(packetId >> 8);
    frame += static_cast<char>(packetId & 0xff);
    frame += payload;
    return frame;
}

// The feeder socket (FeedSocket, whole_client.h) speaking MQTT.
class MqttFeeder {
public:
    MqttFeeder() {
        m_socket.start("mqtt-feeder", [this](int fd) {
            serveConnection(fd);
            m_connected = false;
        });
    }

    int port() const { return m_socket.port(); }
    bool connected() const { return m_connected.load(); }

    bool write(const char* data, std::size_t size) { return m_socket.write(data, size); }
    bool write(const std::string& text) { return m_socket.write(text); }

    // PUBACKs read so far; resetAcks() starts a run's count at 0.
    long acks() const { return m_acks.load(); }
    void resetAcks() { m_acks = 0; }

private:
    // Reads whole packets: CONNECT gets a CONNACK, PINGREQ a PINGRESP,
    // SUBSCRIBE a SUBACK granting QoS 1; PUBACKs are counted; the rest
    // (DISCONNECT) is skipped.
    void serveConnection(int fd) {
        std::vector<char> buffer(64 * 1024);
        std::string pending;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            pending.append(buffer.data(), static_cast<std::size_t>(n));
            std::size_t pos = 0;
            for (;;) {
                std::size_t at = pos + 1, remaining = 0;
                int shift = 0;
                bool whole = false;
                while (at < pending.size() && shift <= 21) {
                    const unsigned char byte = static_cast<unsigned char>(pending[at++]);
                    remaining |= static_cast<std::size_t>(byte & 0x7f) << shift;
                    shift += 7;
                    if (!(byte & 0x80)) {
                        whole = true;
                        break;
                    }
                }
                if (!whole || pending.size() - at < remaining) break;
                const unsigned char type = static_cast<unsigned char>(pending[pos]) >> 4;
                if (type == 4) {
                    ++m_acks;
                } else if (type == 1) {
                    write(std::string("\x20\x02\x00\x00", 4));
                    m_connected = true;
                } else if (type == 12) {
                    write(std::string("\xd0\x00", 2));
                } else if (type == 8 && remaining >= 2) {
                    std::string suback("\x90\x03", 2);
                    suback += pending.substr(at, 2);
                    suback += '\x01';
                    write(suback);
                }
                pos = at + remaining;
            }
            pending.erase(0, pos);
        }
    }

    std::atomic<bool> m_connected{false};
    std::atomic<long> m_acks{0};
    FeedSocket m_socket{4};  // last: its thread ends before the members above
};

}  // namespace bench

#endif  // TARVO_BENCH_MQTT_FEEDER_H
