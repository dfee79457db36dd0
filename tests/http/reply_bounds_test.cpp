// Reply bodies past the HTTP body bound, from a hostile server on 127.0.0.1:
// compression bombs and an endless body end the transfer for EasyCurl, the
// resolver and device registration, each as its bad-reply outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "hostile_http_server.h"
#include "http/easy_curl.h"
#include "http/server_resolver.h"
#include "support/http_test_support.h"
#include "support/local_service.h"

namespace {

using namespace std::chrono_literals;
using httptest::HostileHttpServer;
using tarvo::EasyCurl;

// 64 MiB decoded, 64 times the default bound, from about 65 KB on the wire.
const std::uint64_t kBombBytes = 64ull << 20;

// Built on first use and kept, so the gzip command runs once however many tests ask for the bomb.
const std::string& gzipBomb() {
    static const std::string s_bomb = httptest::gzipOfZeros(kBombBytes);
    return s_bomb;
}
const std::string& deflateBomb() {
    static const std::string s_bomb = httptest::zlibOfZeros(kBombBytes);
    return s_bomb;
}

// No Content-Length is sent, so the body ends when the connection closes. The client cannot refuse
// it up front by a declared size and has to count while it receives.
HostileHttpServer::Reply compressed(const std::string& encoding, const std::string& body) {
    return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: " + encoding +
                "\r\nConnection: close",
            body};
}
// The empty body selects the server's endless branch, 256 MiB of 'x' by default, which is 256
// times the default bound.
HostileHttpServer::Reply endless() {
    return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close", ""};
}

struct BombCase {
    const char* name;
    // A function and not a ready reply, so that no bomb is built while the table is initialized,
    // only when a test asks for it.
    HostileHttpServer::Reply (*reply)();
    bool serverSeesAbort;  // a compressed bomb may fit the socket buffers whole
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BombCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const BombCase& c, std::ostream* out) { *out << c.name; }

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
const BombCase kBombs[] = {
    {"GzipBomb", [] { return compressed("gzip", gzipBomb()); }, false},
    {"DeflateBomb", [] { return compressed("deflate", deflateBomb()); }, false},
    {"EndlessPlainBody", endless, true},
};

class ReplyBound : public httptest::SettingsFixture, public ::testing::WithParamInterface<BombCase> {
protected:
    std::size_t bound() const { return static_cast<std::size_t>(tarvo::pushSettings().m_httpBodyLimit); }
};

TEST(ReplyBoundSetup, BombsDecodeFarPastTheBound) {
    // The bombs are what they claim: a small download that decodes to 64 MiB.
    ASSERT_GT(gzipBomb().size(), 1000u);
    // Also far below the bound of 1048576 bytes, so a limit on the bytes received would let the
    // bomb through. Only counting decoded bytes can catch it.
    ASSERT_LT(gzipBomb().size(), 200000u);
    // The zlib form drops gzip's 10-byte header and 8-byte trailer and adds a 2-byte header and a
    // 4-byte checksum: 18 - 6 = 12 bytes fewer.
    ASSERT_EQ(deflateBomb().size(), gzipBomb().size() - 12);
    EXPECT_EQ(tarvo::pushSettings().m_httpBodyLimit, 1 << 20);
}

TEST_P(ReplyBound, GetEndsAtTheBound) {
    HostileHttpServer server(GetParam().reply());
    std::string body;
    EasyCurl curl(httptest::httpOptionsNow());
    const int code = curl.get("http://" + server.host() + "/gslb/?", &body, 20s);
    EXPECT_EQ(code, CURLE_WRITE_ERROR) << EasyCurl::errorString(code);
    // A throwing write handler gives CURLE_WRITE_ERROR as well; this flag is what tells the two
    // apart.
    EXPECT_TRUE(curl.bodyLimitPassed());
    EXPECT_LE(body.size(), bound());
    EXPECT_GT(body.size(), bound() / 2);  // what came before the bound was kept
    if (GetParam().serverSeesAbort) {
        EXPECT_EQ(server.waitForEnd(), std::optional<bool>(true));
    }
}

TEST_P(ReplyBound, ResolverTakesItAsABadReply) {
    // The resolver is one object for the whole process, so addresses or failures from another test
    // would show here. The reset at the end does the same for the tests that follow.
    tarvo::ServerResolver::instance().reset();
    HostileHttpServer server(GetParam().reply());
    changeSettings([&](tarvo::PushSettings& s) {
        s.m_resolverHost = server.host();
        s.m_pushServerHost = "connect.test.invalid";
        s.m_pushServerPort = "5333";
    });
    captureDiagnostics();
    EXPECT_FALSE(tarvo::ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));
    EXPECT_EQ(server.requests(), 1u);
    const std::vector<std::string> lines = diagnostics();
    // The number in the line is the default bound, 1 << 20, which this test leaves as it is.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "resolver reply longer than 1048576 bytes"), 1);
    std::string host, port;
    // With no addresses kept, nextHost has to hand back the host and port passed in as defaults.
    tarvo::ServerResolver::instance().nextHost(host, port, "wifi", "connect.test.invalid",
                                               tarvo::pushSettings().m_pushServerPort);
    EXPECT_EQ(host + ":" + port, "connect.test.invalid:5333");
    tarvo::ServerResolver::instance().reset();
}

// Runs both TEST_P bodies for each of the three cases, six tests in all, with names such as
// Hostile/ReplyBound.GetEndsAtTheBound/GzipBomb.
INSTANTIATE_TEST_SUITE_P(Hostile, ReplyBound, ::testing::ValuesIn(kBombs),
                         [](const ::testing::TestParamInfo<BombCase>& info) {
                             return std::string(info.param.name);
                         });

class ReplyBoundEdge : public httptest::SettingsFixture {};

TEST_F(ReplyBoundEdge, BodyOfExactlyTheBoundPasses) {
    const std::size_t limit = 4096;
    changeSettings([&](tarvo::PushSettings& s) { s.m_httpBodyLimit = limit; });
    // With the bound at 4096, bodies of 4095 and 4096 bytes pass and 4097 is the first to fail.
    // The empty body checks that zero length is not mistaken for a passed limit.
    struct Case {
        std::size_t length;
        int expected;
    } cases[] = {{limit - 1, CURLE_OK}, {limit, CURLE_OK}, {limit + 1, CURLE_WRITE_ERROR}, {0, CURLE_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string sent(c.length, 'b');
        // No endless tail: an empty body is sent as empty.
        HostileHttpServer server(
            {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.length) + "\r\nConnection: close", sent,
             0});
        std::string body;
        EasyCurl curl(httptest::httpOptionsNow());
        const int code = curl.get("http://" + server.host() + "/", &body, 10s);
        EXPECT_EQ(code, c.expected) << EasyCurl::errorString(code);
        EXPECT_EQ(curl.bodyLimitPassed(), c.expected != CURLE_OK);
        if (c.expected == CURLE_OK) {
            EXPECT_EQ(body, sent);
        }
    }
}

TEST_F(ReplyBoundEdge, RegistrationReplyPastTheBoundIsABadResponse) {
    // The certificate is self-signed, so the same one serves as the server's identity and as the
    // CA file the client trusts.
    const emulator::TlsIdentity identity = emulator::makeSelfSignedIdentity();
    const std::string caFile = "/tmp/tarvo-bounds-ca-" + std::to_string(getpid()) + ".pem";
    std::ofstream(caFile) << identity.certificatePem;
    HostileHttpServer server(endless(), &identity);
    changeSettings([&](tarvo::PushSettings& s) {
        s.m_registrationHost = server.host();
        s.m_caBundle = caFile;
        // Longer than the 15 s wait for the report below, so a transfer that merely stalled would
        // miss that wait and not pass as a bad reply.
        s.m_httpTimeoutMs = 20000;
    });
    captureDiagnostics();
    testsupport::RecordingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&handler);
    client->registerDevice(testsupport::LocalService::app());
    const testsupport::Event report = handler.waitFor("registerDevice", 1, 15s);
    // Detached before the client is destroyed, and the client is destroyed before the local
    // `handler` goes out of scope, so no report can reach a dead object.
    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
    std::remove(caFile.c_str());

    EXPECT_EQ(report.a, tarvo::BadResponse);
    EXPECT_TRUE(report.login.m_userId.empty());
    EXPECT_EQ(server.requests(), 1u);  // a bad reply is not retried
    // The server's write failed midway, so the client closed the connection instead of reading on
    // to the end.
    EXPECT_EQ(server.waitForEnd(), std::optional<bool>(true));
    const std::vector<std::string> lines = diagnostics();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "registration reply longer than 1048576 bytes"), 1);
}

}  // namespace
