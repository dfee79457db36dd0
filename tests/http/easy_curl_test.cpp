// EasyCurl against the emulator's HTTPS registration service and HTTP
// resolver on 127.0.0.1: the protocol and certificate rule, handler failures,
// the abort check and the result codes callers act on.
#include "http/easy_curl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "emulator/device_registry.h"
#include "emulator/registration_service.h"
#include "emulator/resolver_service.h"
#include "emulator/tls.h"
#include "support/http_test_support.h"

namespace {

using namespace std::chrono_literals;
using emulator::RegistrationService;
using emulator::ResolverService;
using tarvo::EasyCurl;

// The process id and the running test's name go into the file name, so test processes running side
// by side do not share files. current_test_info() is null outside a running test, so this may be
// called only from a test body or its SetUp and TearDown. The same `name` within one test gives
// the same path again.
std::string tempPath(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return (std::filesystem::temp_directory_path() /
            ("tarvo-http-" + std::to_string(getpid()) + "-" + info->name() + "-" + name))
        .string();
}

// Gives each test its own pair of running services. The registration service is held by pointer
// because its options need m_caFile, which is known only in SetUp.
class EasyCurlTest : public httptest::SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        m_caFile = tempPath("ca.pem");
        RegistrationService::Options options;
        // Nothing in this test writes the file. The tests name it as the CA bundle, so the service
        // has to supply its certificate there by the time start() returns.
        options.caFile = m_caFile;
        m_registration = std::make_unique<RegistrationService>(m_registry, options);
        m_registration->start();
        m_resolver.start();
    }
    // Undoes SetUp in reverse: the services stop before the CA file goes, and the base fixture
    // comes last.
    void TearDown() override {
        m_registration->stop();
        m_resolver.stop();
        std::filesystem::remove(m_caFile);
        SettingsFixture::TearDown();
    }

    // The tests call this before they build an EasyCurl from httpOptionsNow(), so the options are
    // taken after the bundle has changed.
    void trust(const std::string& caFile) {
        changeSettings([&](tarvo::PushSettings& s) { s.m_caBundle = caFile; });
    }
    // The scheme is passed on letter for letter, since its case matters to the rule under test.
    // `host` can be replaced to reach the same port under a name the certificate does not carry.
    std::string registrationUrl(const std::string& scheme, const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(m_registration->port()) + "/pass/register";
    }
    std::string resolverUrl() const {
        return "http://" + m_resolver.host() + "/gslb/?list=H&type=wifi&uuid=u";
    }

    emulator::DeviceRegistry m_registry;
    std::unique_ptr<RegistrationService> m_registration;
    // The address the emulator hands out in its own replies; the "normal reply" case looks for
    // this text in the body.
    ResolverService m_resolver{{"127.0.0.1:5222"}};
    std::string m_caFile;
};

TEST_F(EasyCurlTest, ProtocolAndCertificateRule) {
    const std::string otherCa = tempPath("other-ca.pem");
    // The temporary stream closes at the end of the statement, so the file is complete before curl
    // reads it.
    std::ofstream(otherCa) << emulator::makeSelfSignedIdentity().certificatePem;
    // Each failing row differs from the first in one thing. The second changes only the CA and the
    // third only the host name, so the issuer check and the name check are each covered. The last
    // two keep the right CA, so their failure comes from the scheme alone.
    struct Case {
        const char* name;
        std::string url;
        std::string caFile;
        int expected;
    } cases[] = {
        {"lower-case https, emulator's CA", registrationUrl("https"), m_caFile, CURLE_OK},
        {"lower-case https, another CA", registrationUrl("https"), otherCa, CURLE_PEER_FAILED_VERIFICATION},
        {"name not in the certificate", registrationUrl("https", "localhost"), m_caFile,
         CURLE_PEER_FAILED_VERIFICATION},
        {"upper-case HTTPS is not secure, and plain HTTP only", registrationUrl("HTTPS"), m_caFile,
         CURLE_UNSUPPORTED_PROTOCOL},
        {"neither scheme", registrationUrl("ftp"), m_caFile, CURLE_UNSUPPORTED_PROTOCOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trust(c.caFile);
        // The service counts over the whole loop, so each case compares against its own starting
        // value.
        const std::size_t before = m_registration->requestCount();
        std::string reply;
        EasyCurl curl(httptest::httpOptionsNow());
        curl.setWriteFunction(tarvo::CurlStringWriter(&reply));
        const int code = curl.post(c.url, "devid=d&os=windows", 5s);
        EXPECT_EQ(code, c.expected) << EasyCurl::errorString(code);
        // A refused case must leave the count unchanged: the form never got as far as an HTTP
        // request.
        EXPECT_EQ(m_registration->requestCount() - before, c.expected == CURLE_OK ? 1u : 0u);
        if (c.expected == CURLE_OK) {
            EXPECT_EQ(curl.responseCode(), 200);
            EXPECT_NE(reply.find("\"ssecurity\""), std::string::npos) << reply;
        }
    }
    std::filesystem::remove(otherCa);
}

TEST_F(EasyCurlTest, GetResultsCallersActOn) {
    // Starting and stopping a service yields a port with no listener behind it, which makes the
    // connection be refused. The address is read while the service still runs.
    ResolverService stopped;
    stopped.start();
    const std::string refusedUrl = "http://" + stopped.host() + "/gslb/?";
    stopped.stop();

    struct Case {
        const char* name;
        ResolverService::Script script;
        std::string url;
        std::chrono::milliseconds timeout;
        int expected;
        // libcurl reports status 0 when no response line has arrived, as in the last three rows.
        long status;
        std::string body;  // expected exactly, unless empty
    } cases[] = {
        {"normal reply", {}, resolverUrl(), 5s, CURLE_OK, 200, ""},
        {"status is not checked", {}, resolverUrl(), 5s, CURLE_OK, 503, "<html>busy</html>"},
        {"closed without a reply", {}, resolverUrl(), 5s, CURLE_GOT_NOTHING, 0, ""},
        {"slower than the timeout", {}, resolverUrl(), 300ms, CURLE_OPERATION_TIMEDOUT, 0, ""},
        {"connection refused", {}, refusedUrl, 5s, CURLE_COULDNT_CONNECT, 0, ""},
    };
    // The scripts are filled in by row index, so they must move along when rows are reordered: 1
    // is the 503 reply, 2 the dropped connection and 3 the delay of 5 s against a timeout of 300
    // ms.
    cases[1].script.status = 503;
    cases[1].script.body = "<html>busy</html>";
    cases[2].script.closeWithoutReply = true;
    cases[3].script.delay = 5s;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops whatever an earlier case left queued, so that it cannot answer this one.
        m_resolver.clearScripts();
        m_resolver.script(c.script);
        std::string body;
        EasyCurl curl(httptest::httpOptionsNow());
        const int code = curl.get(c.url, &body, c.timeout);
        EXPECT_EQ(code, c.expected) << EasyCurl::errorString(code);
        EXPECT_EQ(curl.responseCode(), c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(body, c.body);
        }
        // The emulator composes this body itself, so only the address is looked for. Rows that
        // expect a failure pass through neither body check.
        if (c.expected == CURLE_OK && c.body.empty()) {
            EXPECT_NE(body.find("127.0.0.1:5222"), std::string::npos);
        }
    }
}

// An exception must not unwind through libcurl's C frames. EasyCurl has to stop it at the callback
// and report it as a write error, and post() must not send the request again.
TEST_F(EasyCurlTest, ThrowingWriteHandlerIsWriteError) {
    EasyCurl curl(httptest::httpOptionsNow());
    curl.setWriteFunction(
        [](char*, std::size_t, std::size_t) -> std::size_t { throw std::runtime_error("handler failure"); });
    // Any reply with a body reaches the handler; a POST to the resolver gets 404.
    const int code = curl.post(resolverUrl(), "a=1", 5s);
    EXPECT_EQ(code, CURLE_WRITE_ERROR) << EasyCurl::errorString(code);
    EXPECT_EQ(m_resolver.requestCount(), 1u);
}

TEST_F(EasyCurlTest, AbortHandlerEndsSlowResponse) {
    struct Case {
        const char* name;
        bool throws;
    } cases[] = {{"returns true", false}, {"throws", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResolverService::Script slow;
        // The reply comes after 10 s and the timeout is 20 s, so without a working abort check the
        // transfer would end with CURLE_OK instead.
        slow.delay = 10s;
        m_resolver.script(slow);
        // Taken per pass because the count carries over: the handler waits for it to go from 0 to
        // 1 in the first pass and from 1 to 2 in the second.
        const std::size_t before = m_resolver.requestCount();
        EasyCurl curl(httptest::httpOptionsNow());
        // Asks to stop only once the server holds the request, so the
        // transfer is really running when it ends.
        curl.setAbortFunction([&] {
            if (m_resolver.requestCount() == before) return false;
            if (c.throws) throw std::runtime_error("abort check failure");
            return true;
        });
        std::string body;
        const int code = curl.get(resolverUrl(), &body, 20s);
        EXPECT_EQ(code, CURLE_ABORTED_BY_CALLBACK) << EasyCurl::errorString(code);
        EXPECT_TRUE(body.empty());
        m_resolver.clearScripts();
    }
}

TEST_F(EasyCurlTest, RetryOnSameObjectSendsSameBody) {
    trust(m_caFile);
    // Already percent-encoded. Comparing it with the received body also shows that post() does not
    // encode it a second time.
    const std::string form = "devid=d%201&appid=a&os=windows";
    RegistrationService::Script dropped;
    dropped.closeWithoutReply = true;
    m_registration->script(dropped);
    std::string reply;
    EasyCurl curl(httptest::httpOptionsNow());
    curl.setWriteFunction(tarvo::CurlStringWriter(&reply));
    {
        const std::string body = form;  // gone before the retry
        // libcurl does not copy data given as CURLOPT_POSTFIELDS. A pointer kept from this call
        // would dangle once the block ends, and the retry would then send freed memory.
        EXPECT_EQ(curl.post(registrationUrl("https"), body, 5s), CURLE_GOT_NOTHING);
    }
    reply.clear();
    const std::string again = form;
    EXPECT_EQ(curl.post(registrationUrl("https"), again, 5s), CURLE_OK);
    // The dropped request counts too, so the retry is the second one.
    EXPECT_EQ(m_registration->requestCount(), 2u);
    EXPECT_EQ(m_registration->lastRequest().body, form);
    EXPECT_EQ(m_registration->lastRequest().contentType, "application/x-www-form-urlencoded");
}

// For a POST without a body pointer, libcurl falls back to its read callback, which reads stdin by
// default. Giving stdin known content makes such a fallback visible in the received body.
TEST_F(EasyCurlTest, EmptyPostBodyDoesNotReadStandardInput) {
    const std::string input = tempPath("stdin.txt");
    std::ofstream(input) << "secret-from-stdin";
    ASSERT_NE(std::freopen(input.c_str(), "r", stdin), nullptr);
    EasyCurl curl(httptest::httpOptionsNow());
    const int code = curl.post(resolverUrl(), "", 5s);
    // Takes stdin off the file before it is removed, and before the checks, so later tests do not
    // inherit it.
    std::freopen("/dev/null", "r", stdin);
    std::filesystem::remove(input);
    EXPECT_EQ(code, CURLE_OK) << EasyCurl::errorString(code);
    EXPECT_EQ(m_resolver.requestCount(), 1u);
    EXPECT_EQ(m_resolver.lastRequest().body, "");
}

// Without a write callback libcurl writes the body to stdout, so EasyCurl has to discard it
// itself.
TEST_F(EasyCurlTest, BodyWithoutWriteHandlerStaysOffStandardOutput) {
    ::testing::internal::CaptureStdout();
    EasyCurl curl(httptest::httpOptionsNow());
    const int code = curl.post(resolverUrl(), "a=1", 5s);
    // Pushes out what stdio still buffers, so that it lands in the capture and not after it.
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, CURLE_OK);
    EXPECT_EQ(curl.responseCode(), 404);
    EXPECT_EQ(printed, "");
}

}  // namespace
