// Every way to the service: IPv6 loopback, real proxies (tinyproxy for HTTP
// CONNECT with and without authentication, microsocks for SOCKS5), proxies
// that refuse, babble, stay silent or never stop talking, the proxy of the
// environment only when the settings say so, and the Happy Eyeballs race past
// a black-holed address.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/local_service.h"
#include "http/server_resolver.h"
#include "net/connection.h"
#include "support/diagnostic_log.h"
#include "support/local_service.h"
#include "support/ports.h"
#include "support/proxy_process.h"
#include "support/scripted_proxy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Event;
using testsupport::ProxyProcess;
using testsupport::RecordingHandler;
using testsupport::ScriptedProxy;

// An environment variable set for one scope and put back after it.
class ScopedEnv {
public:
    // A null `value` unsets the variable for the scope, which differs from setting it to an empty
    // text.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        const char* old = ::getenv(name);
        // Kept apart from `m_old` because a variable that was set but empty must come back as
        // empty, not as unset.
        m_had = old != nullptr;
        // The text is copied before `setenv` or `unsetenv` runs, since the pointer from `getenv`
        // may not hold the old value after them.
        if (m_had) m_old = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Nested objects for the same name unwind correctly because the inner one is destroyed first
    // and hands back the value the outer one had set.
    ~ScopedEnv() {
        if (m_had) {
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

// The whole local push service on one loopback address with its events kept,
// and the library's settings pointed at it.
class Bed {
public:
    // `options()` runs while the members are still being initialised. It needs only the address of
    // `m_log`, which is already built because it is declared before `m_service`.
    explicit Bed(const std::string& address = "127.0.0.1") : m_log(nullptr), m_service(options(address)) {}
    // The settings and the resolver belong to the process, not to this object. Without putting
    // both back, the next test would start with the ports and server list of a service that has
    // stopped.
    ~Bed() {
        m_service.stop();
        tarvo::setPushSettings(tarvo::PushSettings());
        tarvo::ServerResolver::instance().reset();
    }

    // False with `why` when the address cannot be listened on here.
    bool start(std::string& why) {
        // Only the start of the service is guarded. Its exception becomes text in `why`, so that
        // the caller decides whether that means a skip, as for IPv6, or a failure.
        try {
            m_service.start();
        } catch (const std::exception& e) {
            why = e.what();
            return false;
        }
        // The service's own client settings are the base, and only timings are changed. This
        // replaces the whole settings object, so a test must call `start()` first and `tune()` its
        // proxy or deadlines afterwards.
        tarvo::PushSettings settings = m_service.clientSettings();
        settings.m_reconnectUnitMs = 20;
        settings.m_httpTimeoutMs = 5000;
        // A minute is far longer than the login deadlines of 3 and 8 seconds set below, which
        // keeps keep-alive traffic out of these tests.
        settings.m_keepAliveMs = 60000;
        tarvo::setPushSettings(settings);
        // Drops any server list fetched from an earlier bed, which would send the login to the
        // wrong port.
        tarvo::ServerResolver::instance().reset();
        return true;
    }
    emulator::LocalPushService& service() { return m_service; }
    std::uint16_t pushPort() { return m_service.push().port(); }

    // The peers of the push server's accepted connections, in order.
    std::vector<std::string> peers() const {
        // Reading starts from 0 on each call, so the result holds the connections of the whole
        // life of the bed, not those new since the last call. `next` and `missed` are required by
        // `since()` and not used here.
        std::uint64_t next = 0;
        std::uint64_t missed = 0;
        const emulator::JsonValue events = m_log.since(0, 100000, next, missed);
        std::vector<std::string> out;
        for (const emulator::JsonValue& e : events)
            if (emulator::jsonString(emulator::jsonMember(e, "event")) == "connection.accepted")
                out.push_back(emulator::jsonString(emulator::jsonMember(e, "peer")));
        return out;
    }

private:
    emulator::LocalPushServiceOptions options(const std::string& address) {
        emulator::LocalPushServiceOptions o;
        o.address = address;
        o.log = &m_log;
        return o;
    }
    // Must stay declared before `m_service`: the service holds a pointer to this log, so the log
    // has to be built first and destroyed last.
    emulator::EventLog m_log;
    emulator::LocalPushService m_service;
};

// A client and its handler, deleted at the end of the scope.
struct Host {
    // `handler` is declared before `client`, so it exists when the client is given its address.
    Host() : client(tarvo::createPushClient()) { client->setHandler(&handler); }
    ~Host() {
        // The handler is detached before the client is destroyed, and both happen before the
        // member `handler` itself goes, so the client is not left with a pointer to a dead
        // handler.
        client->setHandler(nullptr);
        tarvo::destroyPushClient(&client);
    }
    RecordingHandler handler;
    tarvo::PushClient* client;
};

// Register, log in, register the app and receive one message; false (the
// test failed) at the first step that does not succeed.
bool wholeRoad(Bed& bed, Host& host) {
    const tarvo::PushAppInfo app = testsupport::LocalService::app();
    host.client->registerDevice(app);
    const Event registered = host.handler.waitFor("registerDevice");
    // `EXPECT` with an explicit return is used because the `ASSERT` macros return nothing and
    // cannot stand in a function that returns `bool`.
    EXPECT_EQ(registered.a, tarvo::Success) << registered.text;
    // An event with an empty name means that none arrived in time. The name is tested too, so that
    // an unfilled result is not taken for a success.
    if (registered.a != tarvo::Success || registered.name.empty()) return false;
    host.client->login(app, registered.login, tarvo::PushRegInfo());
    const Event connected = host.handler.waitFor("connection");
    // A "connection" event carries 1 or 0 in `a` for up or down and the result code in `b`,
    // whereas the other events carry the result code in `a`.
    EXPECT_EQ(connected.a, 1) << "result " << connected.b;
    if (connected.a != 1) return false;
    host.client->registerApp(nullptr);
    const Event reg = host.handler.waitFor("registerApp");
    EXPECT_EQ(reg.a, tarvo::Success);
    if (reg.a != tarvo::Success) return false;
    // Sent only once the login and the app registration have been confirmed, so a missing message
    // points at the path and not at a client that was not ready.
    bed.service().push().sendMessage(emulator::DeliveryTarget::user(registered.login.m_userId),
                                     "over the path");
    const Event message = host.handler.waitFor("message");
    EXPECT_EQ(message.text, "over the path");
    return message.text == "over the path";
}

// A device registered directly (and the server list fetched, which stays for
// the process), for a later login through a path under test.
tarvo::PushLoginInfo registeredDirectly() {
    Host host;
    host.client->registerDevice(testsupport::LocalService::app());
    const Event registered = host.handler.waitFor("registerDevice");
    EXPECT_EQ(registered.a, tarvo::Success);
    host.client->login(testsupport::LocalService::app(), registered.login, tarvo::PushRegInfo());
    // Waiting for the connection matters as much as the login: it shows the server list was
    // obtained and used before the temporary host goes away. The tests then meet their failure at
    // the push connection and not at an earlier request.
    EXPECT_EQ(host.handler.waitFor("connection").a, 1);
    return registered.login;
}

// With a start position of 0, `rfind` can match only at the beginning, so the rest of the text is
// not searched.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Loopback requests of other suites are kept off any proxy of the
// environment with no_proxy; these tests set what they need themselves.
class NetworkPaths : public ::testing::Test {
protected:
    // Both spellings are cleared because libcurl reads either one, and a loopback entry in one
    // would let requests bypass the proxy under test. The old values return after the test body
    // has ended.
    ScopedEnv m_noProxy{"no_proxy", nullptr};
    ScopedEnv m_noProxyUpper{"NO_PROXY", nullptr};
};

TEST_F(NetworkPaths, IPv6LoopbackCarriesTheWholeRoad) {
    Bed bed("::1");
    std::string why;
    // The one place where a failed start is a skip: a machine may lack IPv6, while the IPv4
    // loopback is required by the other tests.
    if (!bed.start(why)) GTEST_SKIP() << "no IPv6 loopback here: " << why;
    // The hosts are "[::1]:port" texts, the push server "::1".
    ASSERT_EQ(tarvo::pushSettings().m_pushServerHost, "::1");
    Host host;
    ASSERT_TRUE(wholeRoad(bed, host));
    ASSERT_FALSE(bed.peers().empty());
    EXPECT_TRUE(startsWith(bed.peers().back(), "[::1]:")) << bed.peers().back();
}

// `user` and `password` are empty texts, not null, for a proxy without authentication, since the
// test dereferences `password`.
struct ProxyCase {
    const char* name;
    ProxyProcess::Kind kind;
    const char* user;
    const char* password;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class RealProxies : public NetworkPaths, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(RealProxies, EveryHopGoesThroughTheProxy) {
    Bed bed;
    std::string why;
    ASSERT_TRUE(bed.start(why)) << why;
    ProxyProcess::Options options;
    options.kind = GetParam().kind;
    options.user = GetParam().user;
    options.password = GetParam().password;
    // The CONNECT ports: the registration service and the push server.
    options.connectPorts = {bed.service().registration().port(), bed.pushPort()};
    // Started after the bed, because the ports it is allowed to connect to are known only once the
    // services listen.
    ProxyProcess proxy(options);
    if (!proxy.available()) GTEST_SKIP() << proxy.why();
    testsupport::DiagnosticLog diagnostics;
    testsupport::LocalService::tune([&](tarvo::PushSettings& s) { s.m_proxy = proxy.url(); });
    Host host;
    EXPECT_TRUE(wholeRoad(bed, host)) << proxy.log();
    // The push server saw the proxy's outgoing address, never the client's.
    ASSERT_FALSE(bed.peers().empty());
    // The check that the list is not empty comes first, since this loop would pass without testing
    // anything if no connection had been accepted.
    for (const std::string& peer : bed.peers()) EXPECT_TRUE(startsWith(peer, "127.0.0.2:")) << peer;
    // No credential in any line.
    if (*GetParam().password) {
        // Skipped for an empty password, which `find` would report at position 0 of every line.
        for (const std::string& line : diagnostics.lines())
            EXPECT_EQ(line.find(GetParam().password), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Proxies, RealProxies,
                         ::testing::Values(ProxyCase{"HttpConnect", ProxyProcess::Tinyproxy, "", ""},
                                           ProxyCase{"HttpConnectWithBasicAuth", ProxyProcess::Tinyproxy,
                                                     "proxyuser", "s3cret-pass"},
                                           ProxyCase{"Socks5", ProxyProcess::Microsocks, "", ""},
                                           ProxyCase{"Socks5WithPassword", ProxyProcess::Microsocks,
                                                     "sockuser", "s0ck-pass"}),
                         [](const ::testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

// How one failing proxy is set up: its URL, given the push server's port.
struct FailureCase {
    const char* name;
    // Called inside the test body, when the push port is known. It puts the proxy it makes into
    // `keep`, which owns it until the test ends; `shared_ptr<void>` lets both proxy types share
    // one list and still be deleted correctly. An empty URL means the proxy is unavailable and the
    // test is skipped.
    std::function<std::string(std::uint16_t pushPort, std::vector<std::shared_ptr<void>>& keep)> proxy;
    int result;
    // Matched as a prefix, so a case can leave out what varies: "proxy refused: 40" accepts both
    // 401 and 407.
    std::string line;  // the start of the diagnostic line that names the step
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailingProxies : public NetworkPaths, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingProxies, EndTheLoginWithTheStepNamed) {
    Bed bed;
    std::string why;
    ASSERT_TRUE(bed.start(why)) << why;
    // Must come before the proxy is set below, as this login has to succeed.
    const tarvo::PushLoginInfo login = registeredDirectly();
    // Declared before `host`, so the client is destroyed while its proxy still exists.
    std::vector<std::shared_ptr<void>> keep;
    const std::string url = GetParam().proxy(bed.pushPort(), keep);
    if (url.empty()) GTEST_SKIP() << "the proxy is not installed (scripts/deps.sh installs it)";
    testsupport::DiagnosticLog diagnostics;
    testsupport::LocalService::tune([&](tarvo::PushSettings& s) {
        s.m_proxy = url;
        // Bounds each case. The silent proxy is the one expected to reach this deadline and report
        // `Timeout`; the others should fail earlier with `NetworkError`.
        s.m_loginTimeoutMs = 3000;
    });
    Host host;
    host.client->login(testsupport::LocalService::app(), login, tarvo::PushRegInfo());
    const Event lost = host.handler.waitFor("connection");
    EXPECT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, GetParam().result);
    EXPECT_TRUE(diagnostics.containsPrefix(GetParam().line)) << ::testing::PrintToString(diagnostics.lines());
    for (const std::string& line : diagnostics.lines()) EXPECT_EQ(line.find("wrong-pass"), std::string::npos);
}

// `options` holds the credentials the proxy demands, `user` and `password` those the client will
// present in the URL. Keeping them separate lets a case make them disagree.
std::string realProxy(ProxyProcess::Options options, const std::string& user, const std::string& password,
                      std::vector<std::shared_ptr<void>>& keep) {
    auto proxy = std::make_shared<ProxyProcess>(options);
    keep.push_back(proxy);
    return proxy->available() ? proxy->urlWith(user, password) : std::string();
}

std::string scripted(ScriptedProxy::Mode mode, const std::string& reply, const char* scheme,
                     std::vector<std::shared_ptr<void>>& keep) {
    auto proxy = std::make_shared<ScriptedProxy>(mode, reply);
    keep.push_back(proxy);
    return std::string(scheme) + "127.0.0.1:" + std::to_string(proxy->port());
}

INSTANTIATE_TEST_SUITE_P(Proxies, FailingProxies,
                         ::testing::Values(
                             FailureCase{"WrongPassword",
                                         [](std::uint16_t, std::vector<std::shared_ptr<void>>& keep) {
                                             ProxyProcess::Options o;
                                             o.user = "proxyuser";
                                             o.password = "right-pass";
                                             return realProxy(o, "proxyuser", "wrong-pass", keep);
                                         },
                                         // tinyproxy answers a CONNECT with wrong
                                         // credentials with 401 (407 in some versions).
                                         tarvo::NetworkError, "proxy refused: 40"},
                             FailureCase{
                                 "PortNotAllowed",
                                 [](std::uint16_t pushPort, std::vector<std::shared_ptr<void>>& keep) {
                                     ProxyProcess::Options o;
                                     // Allows a single port that cannot be the push server's: 1
                                     // normally, or 2 if the push port is itself 1. The cast is
                                     // needed because the conditional yields an `int`, which may
                                     // not be narrowed inside braces.
                                     o.connectPorts = {static_cast<std::uint16_t>(pushPort == 1 ? 2 : 1)};
                                     return realProxy(o, "", "", keep);
                                 },
                                 tarvo::NetworkError, "proxy refused: 403"},
                             FailureCase{"SocksWrongPassword",
                                         [](std::uint16_t, std::vector<std::shared_ptr<void>>& keep) {
                                             ProxyProcess::Options o;
                                             o.kind = ProxyProcess::Microsocks;
                                             o.user = "sockuser";
                                             o.password = "right-pass";
                                             return realProxy(o, "sockuser", "wrong-pass", keep);
                                         },
                                         tarvo::NetworkError, "SOCKS5 proxy: user name or password refused"},
                             FailureCase{"Refusing",
                                         [](std::uint16_t, std::vector<std::shared_ptr<void>>& keep) {
                                             return scripted(
                                                 ScriptedProxy::Reply,
                                                 "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                 "Proxy-Authenticate: Basic realm=\"corp\"\r\n\r\n",
                                                 "http://", keep);
                                         },
                                         tarvo::NetworkError,
                                         "proxy refused: 407 Proxy Authentication Required"},
                             FailureCase{"Garbage",
                                         [](std::uint16_t, std::vector<std::shared_ptr<void>>& keep) {
                                             // Ends with a blank line as a real reply header
                                             // would, so the client has a complete header to judge
                                             // and rejects it for its content.
                                             return scripted(ScriptedProxy::Reply,
                                                             "\x16\x03\x01 nothing a proxy says\r\n\r\n",
                                                             "http://", keep);
                                         },
                                         tarvo::NetworkError, "proxy: not an HTTP reply"},
                             FailureCase{"SocksGarbage",
                                         [](std::uint16_t, std::vector<std::shared_ptr<void>>& keep) {
                                             // An HTTP answer to a SOCKS5 client, as when the
                                             // wrong scheme is configured for a proxy.
                                             return scripted(ScriptedProxy::Reply,
                                                             "HTTP/1.1 400 Bad Request\r\n\r\n", "socks5h://",
                                                             keep);
                                         },
                                         tarvo::NetworkError, "SOCKS5 proxy: not a SOCKS5 reply"},
                             FailureCase{"SocksHostUnreachable",
                                         [](std::uint16_t, std::vector<std::shared_ptr<void>>& keep) {
                                             // The length is given because the bytes include
                                             // zeros: built from a plain C string, the reply would
                                             // end after its first byte.
                                             return scripted(
                                                 ScriptedProxy::Reply,
                                                 std::string(
                                                     "\x05\x00\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 12),
                                                 "socks5h://", keep);
                                         },
                                         tarvo::NetworkError, "SOCKS5 proxy: host unreachable"},
                             FailureCase{"Silent",
                                         [](std::uint16_t, std::vector<std::shared_ptr<void>>& keep) {
                                             // The expected line stops before the port, which
                                             // differs from run to run.
                                             return scripted(ScriptedProxy::Silent, "", "http://", keep);
                                         },
                                         tarvo::Timeout, "proxy http://127.0.0.1:"},
                             FailureCase{"Endless",
                                         [](std::uint16_t, std::vector<std::shared_ptr<void>>& keep) {
                                             // The size limit must end this one, not the clock:
                                             // the expected result is `NetworkError`, although the
                                             // proxy would keep the client reading until the
                                             // deadline.
                                             return scripted(ScriptedProxy::Endless, "", "http://", keep);
                                         },
                                         tarvo::NetworkError, "proxy: reply longer than 16384 bytes"}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(NetworkPaths, TheEnvironmentsProxyIsReadOnlyWhenTheSettingsSaySo) {
    Bed bed;
    std::string why;
    ASSERT_TRUE(bed.start(why)) << why;
    ProxyProcess proxy(ProxyProcess::Options{});
    if (!proxy.available()) GTEST_SKIP() << proxy.why();
    {
        // A dead proxy in the environment: unread, the road is direct.
        ScopedEnv https("https_proxy", ("http://127.0.0.1:" + testsupport::closedPort()).c_str());
        // The temporary string lives until the end of this statement and `setenv` copies the
        // value, so passing `c_str()` is enough.
        ScopedEnv http("http_proxy", ("http://127.0.0.1:" + testsupport::closedPort()).c_str());
        ScopedEnv all("all_proxy", ("http://127.0.0.1:" + testsupport::closedPort()).c_str());
        Host host;
        ASSERT_TRUE(wholeRoad(bed, host));
        // One login makes one connection. The second half expects 2 because the bed's log still
        // holds this one.
        ASSERT_EQ(bed.peers().size(), 1u);
        EXPECT_TRUE(startsWith(bed.peers().back(), "127.0.0.1:")) << bed.peers().back();
    }
    // Without this the second login could reuse the server list fetched directly in the first
    // half.
    tarvo::ServerResolver::instance().reset();
    {
        // This scope sets `https_proxy` alone, and the peer address checked below shows that the
        // push connection honours it.
        ScopedEnv https("https_proxy", proxy.url().c_str());
        testsupport::LocalService::tune([](tarvo::PushSettings& s) { s.m_proxyFromEnvironment = 1; });
        Host host;
        ASSERT_TRUE(wholeRoad(bed, host)) << proxy.log();
        ASSERT_EQ(bed.peers().size(), 2u);
        EXPECT_TRUE(startsWith(bed.peers().back(), "127.0.0.2:")) << bed.peers().back();
    }
}

// The name of the push server stands for two addresses; the seam answers
// for it while the test runs.
class TwoAddresses {
public:
    // The list is captured by value because the lookup is called long after this constructor has
    // returned. Names other than "pushhost.test" get an empty list, so they do not resolve.
    explicit TwoAddresses(std::vector<boost::asio::ip::tcp::endpoint> endpoints) {
        xmpp::setAddressLookupForTests([endpoints](const std::string& host, const std::string&) {
            return host == "pushhost.test" ? endpoints : std::vector<boost::asio::ip::tcp::endpoint>();
        });
    }
    // The lookup is set for the whole process, so it has to be removed before another test.
    // Declare this object before the `Host`, so that the client goes first.
    ~TwoAddresses() { xmpp::setAddressLookupForTests(nullptr); }
};

TEST_F(NetworkPaths, ABlackHoledFirstAddressLeavesTimeForTheSecond) {
    Bed bed;
    std::string why;
    ASSERT_TRUE(bed.start(why)) << why;
    testsupport::BlackHole hole;
    const boost::asio::ip::tcp::endpoint working(boost::asio::ip::make_address("127.0.0.1"), bed.pushPort());
    // The order is the point of the test: with the working address first, the login would succeed
    // without any race.
    TwoAddresses name({hole.endpoint(), working});
    // The port in this text is not used by the replaced lookup, whose endpoints already carry
    // their own ports.
    bed.service().resolver().setPushServers({"pushhost.test:" + std::to_string(bed.pushPort())});
    // One address may take at most the whole deadline: only the race lets
    // the second one log in before it.
    testsupport::LocalService::tune([](tarvo::PushSettings& s) {
        // With a delay of 100 ms the second address is tried while about 7900 ms of the 8000
        // remain. Tried strictly in turn, the first could use up all of them.
        s.m_loginTimeoutMs = 8000;
        s.m_happyEyeballsDelayMs = 100;
    });
    Host host;
    EXPECT_TRUE(wholeRoad(bed, host));
}

TEST_F(NetworkPaths, ANameWhoseAddressesAllFailIsNamed) {
    Bed bed;
    std::string why;
    ASSERT_TRUE(bed.start(why)) << why;
    const tarvo::PushLoginInfo login = registeredDirectly();
    // `closedPort()` returns text, hence the conversion. Nothing listens on such a port, so the
    // attempt is refused and does not have to wait for the deadline.
    const auto closed = [] {
        return boost::asio::ip::tcp::endpoint(
            boost::asio::ip::make_address("127.0.0.1"),
            static_cast<unsigned short>(std::stoi(testsupport::closedPort())));
    };
    TwoAddresses name({closed(), closed()});
    testsupport::DiagnosticLog diagnostics;
    testsupport::LocalService::tune([](tarvo::PushSettings& s) { s.m_pushServerHost = "pushhost.test"; });
    // Forgets the list that the direct login fetched, which would lead to the working server. With
    // the service's list emptied on the next line, the name in `m_pushServerHost` is the one left
    // to use, so both steps must come before the login.
    tarvo::ServerResolver::instance().reset();
    bed.service().resolver().setPushServers({});
    Host host;
    host.client->login(testsupport::LocalService::app(), login, tarvo::PushRegInfo());
    const Event lost = host.handler.waitFor("connection");
    EXPECT_EQ(lost.a, 0);
    // `NetworkError` and not `Timeout`, since both addresses fail before the deadline.
    EXPECT_EQ(lost.b, tarvo::NetworkError);
    EXPECT_TRUE(diagnostics.contains("no address of pushhost.test answered (2 tried)"))
        << ::testing::PrintToString(diagnostics.lines());
}

}  // namespace
