// ServerResolver against the emulator's resolver on 127.0.0.1: the query, the
// reading of replies (good, refused and of the wrong JSON types), the fetch
// once per process and the rotation through the addresses.
#include "http/server_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emulator/resolver_service.h"
#include "support/http_test_support.h"

namespace {

using namespace std::chrono_literals;
using emulator::ResolverService;
using tarvo::ServerResolver;

const char* const kDefaultHost = "connect.test.invalid";
const char* const kDefaultPort = "5333";

// The resolver under test is one object for the whole process, so it is reset on both sides of
// each test. Otherwise a success or a failure count from one test would decide whether the next
// one fetches at all.
class ServerResolverTest : public httptest::SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        ServerResolver::instance().reset();
        m_service.start();
        changeSettings([&](tarvo::PushSettings& s) {
            // Read after start(), when the service has its port.
            s.m_resolverHost = m_service.host();
            s.m_pushServerHost = kDefaultHost;
            s.m_pushServerPort = kDefaultPort;
            s.m_httpTimeoutMs = 5000;
        });
    }
    void TearDown() override {
        m_service.stop();
        ServerResolver::instance().reset();
        SettingsFixture::TearDown();
    }

    // Queues a body for the service's next request. A test that makes more requests than it has
    // queued gets the emulator's own reply for the rest.
    void replyWith(const std::string& body) {
        ResolverService::Script script;
        script.body = body;
        script.contentType = "application/json";
        m_service.script(script);
    }
    // Each call moves the rotation on by one, so the order of calls within a test matters. The
    // "unset" values would show up in a comparison if nextHost left its outputs untouched.
    std::pair<std::string, std::string> next() {
        std::string host = "unset";
        std::string port = "unset";
        ServerResolver::instance().nextHost(host, port, "wifi", kDefaultHost,
                                            tarvo::pushSettings().m_pushServerPort);
        return {host, port};
    }

    // This address is in the emulator's own replies; getting it from next() proves that a fetched
    // list is in use.
    ResolverService m_service{{"127.0.0.1:15222"}};
};

using Address = std::pair<std::string, std::string>;

TEST_F(ServerResolverTest, RotationThroughListThenDefaultOnce) {
    // The status is written "OK" here and "ok" in other tests, and both must be accepted. The
    // second entry lacks a port on purpose.
    replyWith(R"({"S":"OK","R":{"wifi":{"connect.test.invalid":["192.0.2.1:5223","192.0.2.2"]}}})");
    ASSERT_TRUE(ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));

    const Address first{"192.0.2.1", "5223"};
    const Address fallback{kDefaultHost, kDefaultPort};
    EXPECT_EQ(next(), first);
    EXPECT_EQ(next(), fallback);  // "192.0.2.2" has no ':'
    EXPECT_EQ(next(), fallback);  // past the end: the index starts over
    EXPECT_EQ(next(), first);
    // The index stands at the second entry at this point, which would yield the default. Getting
    // the first address next shows that the index really went back to 0.
    ServerResolver::instance().resetIndices();
    EXPECT_EQ(next(), first);
    EXPECT_EQ(next(), fallback);
    // The "wap" list is read but never asked for here; other types have none.
    std::string host, port;
    ServerResolver::instance().nextHost(host, port, "lte", kDefaultHost,
                                        tarvo::pushSettings().m_pushServerPort);
    EXPECT_EQ(Address(host, port), fallback);
}

// An entry is split at its ':'. Without a host the whole default pair is used, so 5223 is dropped
// too; without a port the host is kept and only the port is filled in. A bad entry takes its turn
// and does not end the list.
TEST_F(ServerResolverTest, MalformedEntriesYieldDefault) {
    replyWith(R"({"S":"ok","R":{"wifi":{"connect.test.invalid":[":5223","192.0.2.3:","192.0.2.4:6000"]}}})");
    ASSERT_TRUE(ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));
    EXPECT_EQ(next(), Address(kDefaultHost, kDefaultPort));  // ':' first
    EXPECT_EQ(next(), Address("192.0.2.3", kDefaultPort));   // ':' last
    EXPECT_EQ(next(), Address("192.0.2.4", "6000"));
}

TEST_F(ServerResolverTest, IPv6EntriesKeepTheirColonsInsideTheBrackets) {
    replyWith(
        R"({"S":"ok","R":{"wifi":{"connect.test.invalid":["[::1]:5223","[2001:db8::7]:","[::1]","[]:1"]}}})");
    ASSERT_TRUE(ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));
    EXPECT_EQ(next(), Address("::1", "5223"));
    EXPECT_EQ(next(), Address("2001:db8::7", kDefaultPort));
    EXPECT_EQ(next(), Address(kDefaultHost, kDefaultPort));  // no port part
    EXPECT_EQ(next(), Address(kDefaultHost, kDefaultPort));  // no address
}

TEST_F(ServerResolverTest, RepliesThatGiveNoAddresses) {
    // A wrong type at the root or in "S" is an ordinary refusal. A wrong type inside "R", met
    // while the lists are read, also adds one diagnostic line "false".
    struct Case {
        const char* name;
        std::string body;
        bool typeError;  // reported as the line "false"
    } cases[] = {
        {"status fail", R"({"S":"fail","R":{"wifi":{"connect.test.invalid":["192.0.2.1:1"]}}})", false},
        {"HTML page", "<html><body>busy</body></html>", false},
        {"no lists", R"({"S":"ok"})", false},
        {"lists for another host", R"({"S":"ok","R":{"wifi":{"other.invalid":["192.0.2.1:1"]}}})", false},
        {"root is an array", R"(["ok"])", false},
        {"root is a text", R"("ok")", false},
        {"S is an object", R"({"S":{"ok":1}})", false},
        {"S is a number", R"({"S":1})", false},
        {"R is an array", R"({"S":"ok","R":["192.0.2.1:1"]})", true},
        {"R.wifi is a text", R"({"S":"ok","R":{"wifi":"192.0.2.1:1"}})", true},
        {"list is a text", R"({"S":"ok","R":{"wifi":{"connect.test.invalid":"192.0.2.1:1"}}})", true},
        {"list of objects", R"({"S":"ok","R":{"wifi":{"connect.test.invalid":[{"h":"192.0.2.1"}]}}})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the failures of earlier cases would add up and pause the fetch, and the
        // later bodies would not be requested.
        ServerResolver::instance().reset();
        captureDiagnostics();
        replyWith(c.body);
        // Starts as true so that the false expected below can come only from the call.
        bool resolved = true;
        EXPECT_NO_THROW(resolved = ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));
        EXPECT_FALSE(resolved);
        // Holds for "status fail" as well, whose list is well formed: the status decides before
        // any address is taken.
        EXPECT_EQ(next(), Address(kDefaultHost, kDefaultPort));
        const auto lines = diagnostics();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "false"), c.typeError ? 1 : 0);
        tarvo::setDiagnosticSink(nullptr, nullptr);
    }
}

TEST_F(ServerResolverTest, DeeplyNestedReplyIsRefused) {
    captureDiagnostics();
    // About 200 KB, well below the default body bound of 1 MiB, so the reply is refused for its
    // depth and not its size. A parser that recursed once per bracket could exhaust the stack and
    // end the test process.
    replyWith(R"({"S":"ok","R":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
    bool resolved = true;
    EXPECT_NO_THROW(resolved = ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));
    EXPECT_FALSE(resolved);
    EXPECT_EQ(next(), Address(kDefaultHost, kDefaultPort));
}

TEST_F(ServerResolverTest, WhatWasReadBeforeATypeErrorStays) {
    captureDiagnostics();
    replyWith(R"({"S":"ok","R":{"wifi":{"connect.test.invalid":["192.0.2.9:7",{"h":1},"192.0.2.8:8"]}}})");
    EXPECT_TRUE(ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));
    EXPECT_EQ(diagnostics(), std::vector<std::string>{"false"});
    EXPECT_EQ(next(), Address("192.0.2.9", "7"));
    EXPECT_EQ(next(), Address(kDefaultHost, kDefaultPort));  // end of the one entry read
}

TEST_F(ServerResolverTest, TransferFailuresGiveNoAddresses) {
    struct Case {
        const char* name;
        ResolverService::Script script;
    } cases[3];
    cases[0].name = "closed without a reply";
    cases[0].script.closeWithoutReply = true;
    cases[1].name = "slower than the timeout";
    cases[1].script.delay = 5s;
    cases[2].name = "status 503 is not looked at";  // the one that succeeds
    cases[2].script.status = 503;
    // Replaces the fixture's 5000 ms, so the 5 s delay is sure to run into the timeout.
    changeSettings([](tarvo::PushSettings& s) { s.m_httpTimeoutMs = 300; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on its own: two failures in a row would start a pause.
        ServerResolver::instance().reset();
        m_service.script(c.script);
        // Only the last case sets a status of 503; the other two must fail.
        const bool expected = c.script.status == 503;
        EXPECT_EQ(ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()), expected);
        if (!expected) {
            EXPECT_EQ(next(), Address(kDefaultHost, kDefaultPort));
        }
    }
    // Relies on the 503 case being last: its list is still loaded and its first address has not
    // been handed out.
    EXPECT_EQ(next(), Address("127.0.0.1", "15222"));
}

TEST_F(ServerResolverTest, QueryInOrderWithUserIdEncoded) {
    // The space and the slash must arrive as %20 and %2F; a bare slash or space would change the
    // query. The result of resolve() does not matter here, only the request it sends.
    changeSettings([](tarvo::PushSettings& s) { s.m_pushServerHost = "connect test/invalid"; });
    ServerResolver::instance().resolve("user 1", httptest::resolverOptionsNow());
    ASSERT_EQ(m_service.requestCount(), 1u);
    EXPECT_EQ(m_service.lastRequest().method, "GET");
    EXPECT_EQ(m_service.lastRequest().target, "/gslb/?list=connect%20test%2Finvalid&type=wifi&uuid=user%201");
}

TEST_F(ServerResolverTest, RepeatedFailuresPauseTheFetch) {
    // A pause step of 1 s: the first pause (10 steps) outlasts the test.
    changeSettings([](tarvo::PushSettings& s) {
        // 10 steps of 1000 ms make a pause of 10 s.
        s.m_reconnectUnitMs = 1000;
        s.m_reconnectInitialDelay = 10;
    });
    ResolverService::Script fail;
    fail.statusText = "fail";
    // Four failures are queued but only three are used: two before the pause and one after it.
    // clearScripts() below drops the fourth.
    for (int i = 0; i < 4; ++i) m_service.script(fail);
    EXPECT_FALSE(ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));
    EXPECT_FALSE(ServerResolver::instance().resolve(
        "u1", httptest::resolverOptionsNow()));  // the first failure is asked again at once
    EXPECT_EQ(m_service.requestCount(), 2u);
    // During the pause resolve() fails at once without contacting the service, so the request
    // count stays at 2.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));
    EXPECT_EQ(m_service.requestCount(), 2u);
    EXPECT_EQ(next(), Address(kDefaultHost, kDefaultPort));

    // Once the pause is over the next attempt asks again; a third failure
    // starts a longer pause, and a success ends the count.
    changeSettings([](tarvo::PushSettings& s) { s.m_reconnectUnitMs = 1; });
    // Calls resolve() every millisecond, for at most 5 s, until the service has seen `requests`
    // requests in total. The pause already running has to follow the new 1 ms step; one still
    // fixed at 10 s would outlast this loop. The final == also fails if more requests went out
    // than expected.
    const auto askedAgain = [&](std::size_t requests) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (m_service.requestCount() < requests && std::chrono::steady_clock::now() < end) {
            ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow());
            std::this_thread::sleep_for(1ms);
        }
        return m_service.requestCount() == requests;
    };
    EXPECT_TRUE(askedAgain(3));
    // From here the emulator answers with its own good reply, so the fourth request succeeds.
    m_service.clearScripts();
    EXPECT_TRUE(askedAgain(4));
    // askedAgain drops the results of its calls, so the success is read here.
    EXPECT_TRUE(ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));
    EXPECT_EQ(next(), Address("127.0.0.1", "15222"));
}

// A failure leaves the fetch open, while the first success closes it for the process. Later calls
// return true from what is stored, even for another user id, and the count stays at 2.
TEST_F(ServerResolverTest, FetchedOnlyUntilFirstSuccess) {
    ResolverService::Script fail;
    // Covers one request only; the second attempt gets the emulator's own reply.
    fail.statusText = "fail";
    m_service.script(fail);
    EXPECT_FALSE(ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));
    EXPECT_EQ(m_service.requestCount(), 1u);

    // The emulator's own reply names the list after the host the client sent.
    EXPECT_TRUE(ServerResolver::instance().resolve("u1", httptest::resolverOptionsNow()));
    EXPECT_EQ(m_service.requestCount(), 2u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ServerResolver::instance().resolve("u2", httptest::resolverOptionsNow()));
    EXPECT_EQ(m_service.requestCount(), 2u);
    EXPECT_EQ(next(), Address("127.0.0.1", "15222"));
}

}  // namespace
