// Happy Eyeballs on loopback: time from login() to onConnectionChanged(1)
// when the push server's name stands for a black-holed address first and
// the working one second, against the same name standing for the working
// address alone. The black hole is a listener whose backlog is full (SYNs
// to it are dropped); the second address starts after
// happy_eyeballs_delay_ms, so the gap is that delay plus scheduling.
//   bench_happy_eyeballs [--runs=5] [--delay-ms=250]
#include <cstdio>
#include <string>
#include <vector>

#include "emulator/local_service.h"
#include "net/connection.h"
#include "whole_client.h"

namespace {

using namespace bench;
using boost::asio::ip::tcp;

// A listener on 127.0.0.1 that holds one connection in its queue and drops
// the SYNs of every further one.
class BlackHole {
public:
    BlackHole() : m_acceptor(m_io), m_filler(m_io) {
        m_acceptor.open(tcp::v4());
        m_acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        m_acceptor.listen(0);
        m_filler.connect(endpoint());
    }
    tcp::endpoint endpoint() const {
        return {boost::asio::ip::make_address("127.0.0.1"), m_acceptor.local_endpoint().port()};
    }

private:
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    tcp::socket m_filler;
};

// One login to onConnectionChanged(1) and the logout after it, in ms; a
// negative value when the login did not come.
double timedLogin(tarvo::PushClient* client, BenchHandler& handler, const tarvo::PushAppInfo& app) {
    tarvo::ServerResolver::instance().resetIndices();
    const int ups = handler.ups();
    const int downs = handler.downs();
    std::atomic<std::int64_t> upAt{0};
    handler.m_onConnection = [&](int connected) {
        if (connected) upAt = nowNs();
    };
    const std::int64_t start = nowNs();
    client->login(app, handler.m_login, tarvo::PushRegInfo());
    const bool up = handler.waitFor([&] { return handler.m_ups > ups; }, std::chrono::seconds(40));
    handler.m_onConnection = nullptr;
    client->logout();
    handler.waitFor([&] { return handler.m_downs > downs; });
    return up ? (upAt - start) / 1e6 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options(argc, argv);
    const int runs = static_cast<int>(options.number("runs", 5));
    const long delayMs = options.number("delay-ms", 250);

    emulator::LocalPushService service;
    service.start();
    tarvo::PushSettings settings = service.clientSettings();
    settings.m_happyEyeballsDelayMs = delayMs;
    settings.m_reconnectUnitMs = 1000;
    tarvo::setPushSettings(settings);
    const std::uint16_t pushPort = service.push().port();
    const tcp::endpoint working(boost::asio::ip::make_address("127.0.0.1"), pushPort);
    // The resolver lists the name; the seam says what the name stands for.
    service.resolver().setPushServers({"pushhost.test:" + std::to_string(pushPort)});
    tarvo::ServerResolver::instance().reset();
    std::vector<tcp::endpoint> answer{working};
    std::mutex answerMutex;
    xmpp::setAddressLookupForTests([&](const std::string& host, const std::string&) {
        std::lock_guard<std::mutex> lock(answerMutex);
        return host == "pushhost.test" ? answer : std::vector<tcp::endpoint>();
    });
    const auto standFor = [&](std::vector<tcp::endpoint> endpoints) {
        std::lock_guard<std::mutex> lock(answerMutex);
        answer = std::move(endpoints);
    };

    BenchHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&handler);
    tarvo::PushAppInfo app;
    app.m_appId = "2882303761517";
    app.m_appToken = "5601751712345";
    app.m_appVersion = "1.0";
    app.m_packageName = "com.example.bench";
    app.m_deviceId = "bench-device";
    app.m_model = "pc";
    client->registerDevice(app);
    if (!handler.waitFor([&] { return handler.m_registered > 0; }) || handler.m_registerResult != 0) {
        std::fprintf(stderr, "registration failed\n");
        return 1;
    }
    // The first login fetches the server list; it is not measured.
    timedLogin(client, handler, app);

    std::printf("Happy Eyeballs: login() to onConnectionChanged(1), happy_eyeballs_delay_ms=%ld\n", delayMs);
    std::printf("%-5s %12s %18s %10s\n", "run", "direct ms", "black hole 1st ms", "gap ms");
    std::vector<double> direct, holed, gaps;
    for (int run = 1; run <= runs; ++run) {
        standFor({working});
        const double d = timedLogin(client, handler, app);
        BlackHole hole;
        standFor({hole.endpoint(), working});
        const double h = timedLogin(client, handler, app);
        if (d < 0 || h < 0) {
            std::fprintf(stderr, "run %d: a login did not come\n", run);
            return 1;
        }
        direct.push_back(d);
        holed.push_back(h);
        gaps.push_back(h - d);
        std::printf("%-5d %12.2f %18.2f %10.2f\n", run, d, h, h - d);
    }
    std::printf("median %11.2f %18.2f %10.2f  (goal: gap within 300 ms)\n", median(direct), median(holed),
                median(gaps));
    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
    xmpp::setAddressLookupForTests(nullptr);
    service.stop();
    return 0;
}
