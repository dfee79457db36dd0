// Login and device registration of the whole client on loopback: login()
// (TCP connect, stream header, challenge, signed bind) to
// onConnectionChanged(1) against the emulator's push server, beside a
// libmosquitto connect to its CONNACK; registerDevice() over HTTPS to
// onRegisterDevice, beside one bare libcurl POST of the same form.
//   bench_client_login [--runs=3] [--quick] [--mqtt-port=P] [--logins=1000] [--registrations=30]
#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "floor.h"
#include "mqtt_peer.h"
#include "whole_client.h"

namespace {

using namespace bench;

struct Figures {
    double median = 0, p99 = 0;
};

// Unlike the latency benchmark's function of this name, it takes finished durations in
// microseconds and leaves none out as warm-up.
Figures figuresOf(const std::vector<double>& us) { return Figures{percentile(us, 50), percentile(us, 99)}; }

// login() to onConnectionChanged(1), then logout() and its report.
Figures ourLogins(Session& session, int count) {
    std::vector<double> us;
    std::atomic<std::int64_t> upAt{0};
    session.handler.m_onConnection = [&](int connected) {
        // The time is taken inside the callback, so the waking of the waiting main thread does not
        // count towards the login.
        if (connected) upAt = nowNs();
    };
    for (int i = 0; i < count; ++i) {
        // Taken before login(), so the wait below is met by a new connection and not by an earlier
        // one.
        const int ups = session.handler.ups();
        const std::int64_t start = nowNs();
        session.client->login(session.app, session.login, session.reg);
        if (!session.handler.waitFor([&] { return session.handler.m_ups > ups; })) {
            std::fprintf(stderr, "login %d timed out\n", i);
            // A login that times out ends the series, and the figures then come from the logins
            // made so far.
            break;
        }
        us.push_back((upAt - start) / 1000.0);
        // The logout comes after the stamp is used and outside the measured span, and it lets the
        // next round start from a disconnected client.
        session.disconnect();
    }
    // The callback captures `upAt`, a local variable, so it is removed before the function
    // returns.
    session.handler.m_onConnection = nullptr;
    return figuresOf(us);
}

// mosquitto_connect (TCP connect and CONNECT) to the CONNACK callback, on
// one client's own thread as mosquitto_loop drives it.
Figures peerLogins(int port, int count) {
    std::vector<double> us;
    struct State {
        bool up = false;
        std::int64_t at = 0;
    } state;
    // The address of `state` goes along as user data and comes back in the callback. One handle
    // serves for all the connects of the series.
    mosquitto* mosq = mosquitto_new("bench-login", true, &state);
    mosquitto_connect_callback_set(mosq, [](mosquitto*, void* p, int rc) {
        auto* s = static_cast<State*>(p);
        s->at = nowNs();
        // A refused connection also stamps the time but leaves `up` false, so the loop below runs
        // out and the series ends without a figure for it.
        s->up = rc == 0;
    });
    for (int i = 0; i < count; ++i) {
        state.up = false;
        const std::int64_t start = nowNs();
        if (mosquitto_connect(mosq, "127.0.0.1", port, 240) != MOSQ_ERR_SUCCESS) break;
        // The callback runs inside mosquitto_loop on this very thread, so `state` needs no lock. A
        // thousand rounds of up to 10 ms bound the wait to about 10 s.
        for (int k = 0; k < 1000 && !state.up; ++k) mosquitto_loop(mosq, 10, 1);
        if (!state.up) break;
        us.push_back((state.at - start) / 1000.0);
        mosquitto_disconnect(mosq);
        // One more round without waiting gives the library the chance to finish the disconnect
        // before the next connect.
        mosquitto_loop(mosq, 0, 1);
    }
    mosquitto_destroy(mosq);
    return figuresOf(us);
}

double ourRegistrations(Services&, int count) {
    std::vector<double> us;
    // A session of its own, which is never logged in here; registerDevice() alone is used.
    Session session("bench-register");
    for (int i = 0; i < count; ++i) {
        const int before = session.handler.registrations();
        const std::int64_t start = nowNs();
        session.client->registerDevice(session.app);
        if (!session.handler.waitFor([&] { return session.handler.m_registered > before; })) break;
        // The end is taken on the waiting thread, so this figure includes its wake-up, which is
        // small beside an HTTPS exchange.
        us.push_back((nowNs() - start) / 1000.0);
    }
    return median(us);
}

// A push server that answers at once: its stream header (with a challenge)
// to the client's, a bind result (the bind's id and from echoed) to a bind,
// the closing tag to the client's. One connection at a time, on its thread.
class MinimalServer {
public:
    explicit MinimalServer(std::string domain) : m_domain(std::move(domain)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("minimal server listen");
            std::exit(1);
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~MinimalServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    unsigned short port() const { return m_port; }
    // The first stream header and bind a client sent, byte for byte, for the
    // floor to replay.
    std::string header() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_header;
    }
    std::string bind() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bind;
    }

private:
    static std::string attribute(const std::string& text, std::size_t from, const std::string& name) {
        for (const char quote : {'\'', '"'}) {
            const std::string key = " " + name + "=" + quote;
            const std::size_t at = text.find(key, from);
            if (at == std::string::npos) continue;
            const std::size_t begin = at + key.size();
            return text.substr(begin, text.find(quote, begin) - begin);
        }
        return std::string();
    }
    void serve() {
        for (;;) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string pending;
            char buffer[8192];
            bool opened = false;
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                std::string reply;
                if (!opened && pending.find("<stream:stream") != std::string::npos &&
                    pending.find('>', pending.find("<stream:stream")) != std::string::npos) {
                    opened = true;
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        if (m_header.empty())
                            m_header =
                                pending.substr(0, pending.find('>', pending.find("<stream:stream")) + 1);
                    }
                    reply += "<stream:stream xmlns:stream='qz' from='" + m_domain +
                             "' id='floor' version='105' challenge='c0ffee'>";
                    pending.erase(0, pending.find('>', pending.find("<stream:stream")) + 1);
                }
                const std::size_t bind = pending.find("<bind");
                if (opened && bind != std::string::npos && pending.find('>', bind) != std::string::npos) {
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        if (m_bind.empty()) m_bind = pending.substr(bind);
                    }
                    reply += "<bind id='" + attribute(pending, bind, "id") + "' type='result' from='" +
                             m_domain + "' to='" + attribute(pending, bind, "from") + "'/>";
                    pending.clear();
                }
                if (pending.find("</stream:stream>") != std::string::npos) {
                    reply += "</stream:stream>";
                    pending.clear();
                }
                if (!reply.empty() && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) break;
            }
            ::close(fd);
        }
    }

    std::string m_domain;
    std::mutex m_mutex;
    std::string m_header, m_bind;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
};

// The login floor: connect, write a stream header, read the server's, write
// a bind, read its result; microseconds from before the connect to the
// result's last byte. The texts have the sizes of the client's.
Figures floorLogins(unsigned short port, int count, const std::string& header, const std::string& bind) {
    std::vector<double> us;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    char buffer[8192];
    auto readUntil = [&](int fd, const char* end) {
        std::string got;
        while (got.find(end) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    };
    for (int i = 0; i < count; ++i) {
        const std::int64_t start = nowNs();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) > 0 && readUntil(fd, "challenge") &&
                  ::send(fd, bind.data(), bind.size(), MSG_NOSIGNAL) > 0 && readUntil(fd, "type='result'");
        const std::int64_t end = nowNs();
        ::close(fd);
        if (!ok) {
            std::fprintf(stderr, "floor login %d failed\n", i);
            break;
        }
        us.push_back((end - start) / 1000.0);
    }
    return figuresOf(us);
}

// libcurl takes a smaller return value as a failed write and stops the transfer. Without this
// function it would print the response to standard output, in the middle of the table.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The floor: one fresh libcurl handle per request (new TLS session), the
// same URL, form and CA bundle.
double bareRegistrations(Services& services, int count) {
    const auto settings = tarvo::pushSettings();
    const std::string url = "https://" + settings.m_registrationHost + "/pass/register";
    const std::string form =
        "appid=2882303761517&apptoken=5601751712345&packagename=com.example.bench&devid=bench-curl&model=pc"
        "&os=windows&sdkversion=1.0&appversion=2.3.4";
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        // The clock starts before the handle is made and is read after its cleanup, so setting up
        // and tearing down the connection count as part of each request.
        const std::int64_t start = nowNs();
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, services.caFile().c_str());
        // The asterisk turns off proxies for every host, so a proxy from the environment cannot
        // come between the request and the local server.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        const CURLcode rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) {
            std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(rc));
            break;
        }
        us.push_back((nowNs() - start) / 1000.0);
    }
    return median(us);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options(argc, argv);
    const bool quick = options.has("quick");
    const int runs = static_cast<int>(options.number("runs", quick ? 1 : 3));
    const int logins = static_cast<int>(options.number("logins", quick ? 200 : 1000));
    const int registrations = static_cast<int>(options.number("registrations", quick ? 10 : 30));

    Broker broker(options);
    Services services;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Session session("bench-login");
    if (!session.start(false)) return 1;
    session.disconnect();

    MinimalServer minimal(tarvo::pushSettings().m_serviceDomain);

    std::vector<double> ourMedian, ourP99, peerMedian, peerP99, ourReg, bareReg;
    std::vector<double> minimalMedian, minimalP99, floorMedian, floorP99;
    ourLogins(session, 20);  // warm-up
    for (int r = 0; r < runs; ++r) {
        const Figures o = ourLogins(session, logins);
        const Figures p = peerLogins(broker.port(), logins);
        services.useServer(minimal.port());
        const Figures m = ourLogins(session, logins);
        services.useEmulator();
        const Figures f = floorLogins(minimal.port(), logins, minimal.header(), minimal.bind());
        ourMedian.push_back(o.median);
        ourP99.push_back(o.p99);
        peerMedian.push_back(p.median);
        peerP99.push_back(p.p99);
        minimalMedian.push_back(m.median);
        minimalP99.push_back(m.p99);
        floorMedian.push_back(f.median);
        floorP99.push_back(f.p99);
        ourReg.push_back(ourRegistrations(services, registrations));
        bareReg.push_back(bareRegistrations(services, registrations));
    }

    std::printf("### Login and device registration\n\n");
    std::printf(
        "Machine: %s; %s. Loopback; median of %d interleaved runs (min-max). Login: %d logins per run, "
        "from the login() call (mosquitto_connect) to onConnectionChanged(1) (the CONNACK callback), "
        "each followed by a logout; the resolver's list is fetched once per process, as in a host. The "
        "floor is a raw client doing a TCP connect and the login's two round trips (stream header, "
        "bind) against a minimal server that answers both at once; our login is also timed against that "
        "server, which is the headline (the emulator's push server checks the signed bind, which the "
        "floor does not). Device registration: %d registerDevice() calls per run to onRegisterDevice, "
        "each a new HTTPS connection, against the same POST made with a fresh libcurl handle.\n\n",
        machine().c_str(), coresText().c_str(), runs, logins, registrations);
    std::printf("| figure | tarvo | peer | peer is | tarvo / peer |\n|---|---:|---:|---|---:|\n");
    std::printf(
        "| login against the minimal server, median us | %s | %s | floor: connect + 2 round trips | %s |\n",
        spread(minimalMedian, 1).c_str(), spread(floorMedian, 1).c_str(),
        ratio(median(minimalMedian), median(floorMedian)).c_str());
    std::printf(
        "| login against the minimal server, p99 us | %s | %s | floor: connect + 2 round trips | %s |\n",
        spread(minimalP99, 1).c_str(), spread(floorP99, 1).c_str(),
        ratio(median(minimalP99), median(floorP99)).c_str());
    std::printf("| login against the emulator, median us | %s | %s | floor: connect + 2 round trips | %s |\n",
                spread(ourMedian, 1).c_str(), spread(floorMedian, 1).c_str(),
                ratio(median(ourMedian), median(floorMedian)).c_str());
    std::printf(
        "| second row: login against the emulator, median us | %s | %s | mosquitto connect to a broker | %s "
        "|\n",
        spread(ourMedian, 1).c_str(), spread(peerMedian, 1).c_str(),
        ratio(median(ourMedian), median(peerMedian)).c_str());
    std::printf(
        "| second row: login against the emulator, p99 us | %s | %s | mosquitto connect to a broker | %s |\n",
        spread(ourP99, 1).c_str(), spread(peerP99, 1).c_str(),
        ratio(median(ourP99), median(peerP99)).c_str());
    std::printf("| device registration (HTTPS), median us | %s | %s | bare libcurl POST | %s |\n",
                spread(ourReg).c_str(), spread(bareReg).c_str(),
                ratio(median(ourReg), median(bareReg)).c_str());
    std::printf("\n");
    const double login = median(minimalMedian), floorUs = median(floorMedian);
    std::printf("summary login_us=%.1f floor_us=%.1f over_floor_us=%.1f\n", login, floorUs, login - floorUs);
    curl_global_cleanup();
    return 0;
}
