// Device registration against the emulator's registration service: the form
// on the wire, every kind of reply, the retries of timeouts, refused
// connections, and a logout during a slow transfer.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "support/diagnostic_log.h"
#include "support/io_wait.h"
#include "support/local_service.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using Script = emulator::RegistrationService::Script;
using testsupport::Event;
using testsupport::LocalService;
using testsupport::RecordingHandler;

// Calls registerDevice against a local emulated service and checks the form it posts, the report
// the handler receives and the login record inside it. A test first scripts the replies or tunes
// the settings, then makes the call, waits for the n-th report and compares the request count,
// which reveals retries. Most replies are rows of a table run through one parameterised test;
// refusal and cancellation have tests of their own. The text below is the diagnostic line that the
// table expects when a body cannot be parsed as JSON.
const char* const kParseFailureLine = "!\"ERROR_CHECK_BOOLEX\" \"done\"";

using testsupport::drainIo;

using testsupport::closedPort;

using DiagnosticLines = testsupport::DiagnosticLog;

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        m_client = tarvo::createPushClient();
        m_client->setHandler(&m_handler);
    }
    void TearDown() override {
        // The handler is detached before the client goes, so destroying the client cannot call
        // into it.
        m_client->setHandler(nullptr);
        tarvo::destroyPushClient(&m_client);
        // Checked after the client is destroyed, so that I/O work it left behind fails the test
        // that caused it.
        EXPECT_TRUE(drainIo());
    }
    // The n-th registration report.
    Event report(std::size_t nth = 1, std::chrono::milliseconds limit = 15s) {
        // Reports are counted from the start of the test, so a second registration has to ask for
        // number 2; asking for 1 would return the old report.
        return m_handler.waitFor("registerDevice", nth, limit);
    }
    // Waits (bounded) until the service has seen `count` requests.
    std::size_t posts(std::size_t count) {
        // The outcome of the wait is dropped on purpose: the count is read afresh and returned, so
        // the caller's comparison shows both too few requests and too many.
        testsupport::eventually([&] { return m_service.registration().requestCount() >= count; });
        return m_service.registration().requestCount();
    }

    // Members are destroyed in reverse order, so the service outlives the handler and the log. The
    // client is a plain pointer and has to be destroyed in TearDown, while all of them still
    // exist.
    LocalService m_service;
    DiagnosticLines m_diagnostics;
    RecordingHandler m_handler;
    tarvo::PushClient* m_client = nullptr;
};

bool isAlphanumeric(const std::string& text) {
    // The parameter is unsigned char because std::isalnum is undefined for negative values. Empty
    // text counts as alphanumeric, so the length needs a check of its own.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

TEST_F(Registration, FormFieldsInOrderAndPercentEncoded) {
    struct FormCase {
        tarvo::PushAppInfo app;
        std::string body;
    };
    std::vector<FormCase> cases;
    // The space in the device id must become %20 and not the plus sign that form encoding often
    // uses.
    cases.push_back({LocalService::app("d 1"),
                     "devid=d%201&appid=2882303761517&apptoken=5601751712345&appversion=2.3.4&sdkversion=1.0"
                     "&packagename=com.example.app&model=pc&os=windows"});
    // A literal plus has to be escaped as %2B, or a form decoder would read it as a space.
    tarvo::PushAppInfo odd = LocalService::app("a+b/c");
    // The two UTF-8 bytes of the last letter are escaped one by one, giving %C3%A9.
    odd.m_packageName = "com.example.\xC3\xA9";
    // Dot, tilde and underscore are unreserved characters and stay as they are.
    odd.m_appVersion = "1.0~beta_2";
    // An empty value keeps its key, so the body contains "model=" with nothing after it.
    odd.m_model = "";
    cases.push_back({odd,
                     "devid=a%2Bb%2Fc&appid=2882303761517&apptoken=5601751712345&appversion=1.0~beta_2"
                     "&sdkversion=1.0&packagename=com.example.%C3%A9&model=&os=windows"});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        m_client->registerDevice(cases[i].app);
        const Event done = report(i + 1);
        ASSERT_EQ(done.a, tarvo::Success) << i << ": " << done.text;
        const emulator::HttpRequestInfo request = m_service.registration().lastRequest();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/pass/register");
        EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(request.body, cases[i].body) << i;
        // The resource is the model plus five characters: 7 for "pc" and 5 for the empty model.
        EXPECT_EQ(done.login.m_resource.size(), cases[i].app.m_model.size() + 5) << i;
    }
}

Script json(const std::string& body) {
    Script s;
    s.body = body;
    s.contentType = "application/json";
    return s;
}

Script html(const std::string& page) {
    Script s;
    s.body = page;
    s.contentType = "text/html";
    return s;
}

// Leaving the description out is different from sending an empty one, hence the optional.
Script serverCode(int code, std::optional<std::string> description = std::nullopt) {
    Script s;
    s.code = code;
    s.description = std::move(description);
    return s;
}

Script httpStatus(unsigned status) {
    Script s;
    s.status = status;
    return s;
}

// The delay is far above the 700 ms limit that the timeout cases set, so each such reply counts as
// a timeout.
Script slow() {
    Script s;
    s.delay = 3000ms;
    return s;
}

Script closedWithoutReply() {
    Script s;
    s.closeWithoutReply = true;
    return s;
}

// One scripted exchange and the report it must give.
struct ReplyCase {
    const char* name;
    // Scripts are used up one per request, and later requests get the service's own answer. An
    // empty list therefore means a normal registration, and two slow replies end in success on the
    // third request.
    std::vector<Script> scripts;
    std::int64_t timeoutMs;  // 0: the local service's
    int result;
    // Its meaning follows the result: the service's own code, an HTTP status or a CURLcode, and 0
    // when there is nothing to add.
    int code;
    std::string message;
    bool curlMessage;  // the message is libcurl's text for `code`
    // None expects a wholly empty record. Blank expects empty service texts, but a generated
    // resource all the same.
    enum Login { None, Service, Given, Blank } login;
    std::size_t posts;
    bool parseFailureLine;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct, so it must stay in the same namespace.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface is used because the fixture already derives from Test; TestWithParam would
// bring in a second Test base.
class RegistrationReply : public Registration, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RegistrationReply, IsReported) {
    const ReplyCase& c = GetParam();
    if (c.timeoutMs) LocalService::tune([&](tarvo::PushSettings& s) { s.m_httpTimeoutMs = c.timeoutMs; });
    for (const Script& s : c.scripts) m_service.registration().script(s);
    tarvo::PushAppInfo app = LocalService::app();

    m_client->registerDevice(app);
    const Event done = report();
    // Checked first, since the comparisons below mean nothing without an actual report.
    ASSERT_EQ(done.name, "registerDevice");
    EXPECT_EQ(done.a, c.result);
    EXPECT_EQ(done.code, c.code);
    // The expected text is asked from libcurl at run time, so the test does not depend on the
    // wording of one release.
    EXPECT_EQ(done.text,
              c.curlMessage ? std::string(curl_easy_strerror(static_cast<CURLcode>(c.code))) : c.message);

    const tarvo::PushLoginInfo& got = done.login;
    switch (c.login) {
        case ReplyCase::None:
            EXPECT_TRUE(got.m_userId.empty() && got.m_token.empty() && got.m_security.empty() &&
                        got.m_resource.empty());
            break;
        case ReplyCase::Service: {
            const auto devices = m_service.registry().all();
            // Exactly one device may exist, even in the case where two attempts timed out before
            // the third succeeded.
            ASSERT_EQ(devices.size(), 1u);
            EXPECT_EQ(got.m_userId, devices[0].userId);
            EXPECT_EQ(got.m_token, devices[0].token);
            EXPECT_EQ(got.m_security, devices[0].security);
            break;
        }
        case ReplyCase::Given:
            EXPECT_EQ(got.m_userId, "u7");
            EXPECT_EQ(got.m_token, "t7");
            EXPECT_EQ(got.m_security, "c2VjcmV0");
            break;
        case ReplyCase::Blank:
            // The resource is left out here because it is filled in even when the service sends no
            // texts; the block below checks it.
            EXPECT_TRUE(got.m_userId.empty() && got.m_token.empty() && got.m_security.empty());
            break;
    }
    if (c.login != ReplyCase::None) {
        // The size must hold before the substr calls, which throw when the start lies past the
        // end. For "pc" the text splits into 2 + 5 characters.
        ASSERT_EQ(got.m_resource.size(), app.m_model.size() + 5);
        EXPECT_EQ(got.m_resource.substr(0, app.m_model.size()), app.m_model);
        EXPECT_TRUE(isAlphanumeric(got.m_resource.substr(app.m_model.size()))) << got.m_resource;
    }
    // The comparison is for equality, so a retry that should not have happened fails just like a
    // missing one.
    EXPECT_EQ(posts(c.posts), c.posts);
    EXPECT_EQ(m_diagnostics.contains(kParseFailureLine), c.parseFailureLine);
}

// A bare member without outer braces, so that rows can splice it into objects with different
// codes.
const char* const kGivenData = R"("data":{"userId":"u7","token":"t7","ssecurity":"c2VjcmV0"})";

std::vector<ReplyCase> replyCases() {
    using L = ReplyCase;
    // Copied into a std::string because two string literals cannot be joined with +.
    const std::string given = kGivenData;
    // Null or absent members read as defaults, while a wrong type in a member that is read makes
    // the reply bad. 4294967296 is 2 to the power 32, so cutting it to 32 bits would give 0 and
    // pass for success; it has to be refused. The last column is true just for the two bodies that
    // fail in the JSON reader; the other bad replies parse and fail later.
    return {
        {"ServiceReply", {}, 0, tarvo::Success, 0, "", false, L::Service, 1, false},
        {"GivenTexts",
         {json("{\"code\":0," + given + "}")},
         0,
         tarvo::Success,
         0,
         "",
         false,
         L::Given,
         1,
         false},
        {"NullCodeReadsAsZero",
         {json("{\"code\":null," + given + "}")},
         0,
         tarvo::Success,
         0,
         "",
         false,
         L::Given,
         1,
         false},
        {"EmptyObject", {json("{}")}, 0, tarvo::Success, 0, "", false, L::Blank, 1, false},
        {"NullDataMembers",
         {json(R"({"code":0,"data":{"userId":null}})")},
         0,
         tarvo::Success,
         0,
         "",
         false,
         L::Blank,
         1,
         false},
        {"ServerErrorWithDescription",
         {serverCode(401, "invalid app token")},
         0,
         tarvo::ServerError,
         401,
         "invalid app token",
         false,
         L::None,
         1,
         false},
        {"ServerErrorWithoutDescription",
         {serverCode(5)},
         0,
         tarvo::ServerError,
         5,
         "",
         false,
         L::None,
         1,
         false},
        // Members that the outcome does not read are not checked.
        {"ServerErrorWithUnreadData",
         {json(R"({"code":401,"description":"gone","data":5})")},
         0,
         tarvo::ServerError,
         401,
         "gone",
         false,
         L::None,
         1,
         false},
        {"SuccessWithUnreadDescription",
         {json("{\"code\":0,\"description\":7," + given + "}")},
         0,
         tarvo::Success,
         0,
         "",
         false,
         L::Given,
         1,
         false},
        {"HttpStatus", {httpStatus(503)}, 0, tarvo::HttpError, 503, "", false, L::None, 1, false},
        {"HtmlPage",
         {html("<html><body>busy</body></html>")},
         0,
         tarvo::BadResponse,
         0,
         "",
         false,
         L::None,
         1,
         true},
        // Deeper than the JSON reader's stack limit: it throws instead of failing.
        {"NestedTooDeep",
         {json(std::string(5000, '[') + std::string(5000, ']'))},
         0,
         tarvo::BadResponse,
         0,
         "",
         false,
         L::None,
         1,
         true},
        {"CodeAsText",
         {json("{\"code\":\"0\"," + given + "}")},
         0,
         tarvo::BadResponse,
         0,
         "",
         false,
         L::None,
         1,
         false},
        {"CodeBeyond32Bits",
         {json("{\"code\":4294967296," + given + "}")},
         0,
         tarvo::BadResponse,
         0,
         "",
         false,
         L::None,
         1,
         false},
        {"DataAsNumber",
         {json(R"({"code":0,"data":5})")},
         0,
         tarvo::BadResponse,
         0,
         "",
         false,
         L::None,
         1,
         false},
        {"UserIdAsNumber",
         {json(R"({"code":0,"data":{"userId":12,"token":"t","ssecurity":"s"}})")},
         0,
         tarvo::BadResponse,
         0,
         "",
         false,
         L::None,
         1,
         false},
        {"DescriptionAsObject",
         {json(R"({"code":401,"description":{"text":"x"}})")},
         0,
         tarvo::BadResponse,
         0,
         "",
         false,
         L::None,
         1,
         false},
        {"NotAnObject", {json("[0]")}, 0, tarvo::BadResponse, 0, "", false, L::None, 1, false},
        {"TwoTimeoutsThenSuccess", {slow(), slow()}, 700, tarvo::Success, 0, "", false, L::Service, 3, false},
        {"ThreeTimeouts",
         {slow(), slow(), slow()},
         700,
         tarvo::Timeout,
         CURLE_OPERATION_TIMEDOUT,
         "",
         true,
         L::None,
         3,
         false},
        // Only timeouts and refused connections are retried.
        {"ClosedWithoutReply",
         {closedWithoutReply()},
         0,
         tarvo::NetworkError,
         CURLE_GOT_NOTHING,
         "",
         true,
         L::None,
         1,
         false},
    };
}

INSTANTIATE_TEST_SUITE_P(Replies, RegistrationReply, ::testing::ValuesIn(replyCases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them unique, which binds the names in the table.
                             return std::string(info.param.name);
                         });

TEST_F(Registration, RefusedConnectionIsANetworkError) {
    const std::string port = closedPort();
    // Nothing listens on this port, so the connection is refused and no HTTP exchange begins.
    LocalService::tune([&](tarvo::PushSettings& s) { s.m_registrationHost = "127.0.0.1:" + port; });
    m_client->registerDevice(LocalService::app());
    const Event done = report();
    EXPECT_EQ(done.a, tarvo::NetworkError);
    EXPECT_EQ(done.code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(done.text, curl_easy_strerror(CURLE_COULDNT_CONNECT));
    EXPECT_TRUE(done.login.empty());
}

TEST_F(Registration, LogoutEndsASlowTransferWithoutRetry) {
    // The limit of 20 s lies above the 15 s stall, so a timeout cannot be what ends the transfer.
    LocalService::tune([](tarvo::PushSettings& s) { s.m_httpTimeoutMs = 20000; });
    Script stalled;
    stalled.delay = 15000ms;
    m_service.registration().script(stalled);

    m_client->registerDevice(LocalService::app());
    // The logout must hit a transfer in progress, so the test waits until the service has seen the
    // request.
    ASSERT_EQ(posts(1), 1u);
    m_client->logout();
    // Eight seconds is shorter than the stall, so a report within this time can only come from the
    // cancellation.
    const Event done = report(1, 8s);
    ASSERT_EQ(done.name, "registerDevice");
    EXPECT_EQ(done.a, tarvo::Cancelled);
    // A cancelled transfer is not passed off as a libcurl error: the code is 0 and the text empty.
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(done.text, "");
    EXPECT_TRUE(done.login.empty());
    EXPECT_EQ(m_service.registration().requestCount(), 1u);

    // A later registration runs again.
    m_client->registerDevice(LocalService::app());
    // The stalled script was used up by the first request, so this one gets a normal answer and
    // brings the total to two.
    const Event again = report(2);
    EXPECT_EQ(again.a, tarvo::Success);
    EXPECT_EQ(m_service.registration().requestCount(), 2u);
}

}  // namespace
