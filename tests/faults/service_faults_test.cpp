// Whole sessions when the HTTP services misbehave: a resolver that is down,
// slow, answers garbage or lists a dead server (the session still reaches the
// push server, and only a real loss is ever reported), and a registration
// service that fails a first registration in every way it can (the host hears
// the right result, registers again and carries on to its messages).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "faults/fault_bed.h"
#include "support/ports.h"

namespace faults {
namespace {

using RegistrationScript = emulator::RegistrationService::Script;
using ResolverScript = emulator::ResolverService::Script;

using testsupport::closedPort;

// Short transfers, so that a slow service is a timeout within the test.
void shortTransfers() {
    testsupport::LocalService::tune([](tarvo::PushSettings& s) { s.m_httpTimeoutMs = 300; });
}

// One way to break the resolver. The change is a function run inside the test body, since the
// service it alters belongs to the fixture and doesn't exist yet when the cases are listed.
struct ResolverCase {
    const char* name;
    std::function<void(testsupport::LocalService&)> breakIt;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type. Without it a failing case would be printed as raw bytes.
void PrintTo(const ResolverCase& c, std::ostream* out) { *out << c.name; }

class ResolverFaults : public FaultBed, public ::testing::WithParamInterface<ResolverCase> {};

TEST_P(ResolverFaults, SessionStillReachesThePushServer) {
    // The fault has to be in place before the host logs in, or the session's lookup could get a
    // good answer and the case would prove nothing.
    GetParam().breakIt(service());
    Host& host = addHost();
    ASSERT_TRUE(connect(host));
    const std::vector<std::string> ids = push(host, 5);
    // Checked before the waits, because a shorter list would let them succeed with fewer messages
    // than intended.
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_TRUE(waitSeen(host, ids));
    EXPECT_TRUE(waitAcked(host, ids));
    finish(host);
    // Nothing but the login and the logout: a dead resolved server is left
    // for the next address without a report.
    const std::vector<Event> reports = host.connectionEvents();
    // An assertion rather than an expectation: the next two lines index the vector and must not
    // run on a shorter one.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].a, 1);
    EXPECT_EQ(reports[1].b, tarvo::Disconnected);
}

INSTANTIATE_TEST_SUITE_P(
    Resolver, ResolverFaults,
    ::testing::Values(ResolverCase{"Down", [](testsupport::LocalService& s) { s.resolver().stop(); }},
                      ResolverCase{"AnswersHtml",
                                   [](testsupport::LocalService& s) {
                                       ResolverScript html;
                                       html.body = "<html><body>502 Bad Gateway</body></html>";
                                       html.contentType = "text/html";
                                       s.resolver().script(html);
                                   }},
                      ResolverCase{"AnswersNotOk",
                                   [](testsupport::LocalService& s) {
                                       ResolverScript refused;
                                       refused.statusText = "busy";
                                       s.resolver().script(refused);
                                   }},
                      ResolverCase{"AnswersWrongTypes",
                                   [](testsupport::LocalService& s) {
                                       ResolverScript odd;
                                       // Well-formed JSON whose list holds two numbers and an
                                       // object, so the case tests the handling of element types
                                       // rather than of syntax errors.
                                       odd.body = "{\"S\":\"ok\",\"R\":{\"wifi\":[1,2,{\"x\":3}]}}";
                                       s.resolver().script(odd);
                                   }},
                      ResolverCase{"TooSlow",
                                   [](testsupport::LocalService& s) {
                                       shortTransfers();
                                       ResolverScript slow;
                                       // Five times the 300 ms limit set above, so the transfer
                                       // gives up well before the answer comes.
                                       slow.delay = std::chrono::milliseconds(1500);
                                       s.resolver().script(slow);
                                   }},
                      ResolverCase{"ListsADeadServer",
                                   [](testsupport::LocalService& s) {
                                       // The port is picked when the case runs, not when the cases
                                       // are listed, which leaves less time for another process to
                                       // take it.
                                       s.resolver().setPushServers({"localhost:" + closedPort()});
                                   }}),
    [](const ::testing::TestParamInfo<ResolverCase>& info) { return std::string(info.param.name); });

// One failing registration and the report it must lead to. The scripts cover only the failing
// registration, so the one after it meets the service's normal answer.
struct RegistrationCase {
    const char* name;
    std::vector<RegistrationScript> scripts;  // one per request, in order
    int result;
    int code;              // error code of the report (-1: any non-zero)
    std::size_t requests;  // made by the failing registration
    bool logoutDuring = false;
};

void PrintTo(const RegistrationCase& c, std::ostream* out) { *out << c.name; }

// Starts from a default script and applies one change, so that each case can be written inline and
// shows only what differs from a normal answer.
RegistrationScript reply(const std::function<void(RegistrationScript&)>& change) {
    RegistrationScript script;
    change(script);
    return script;
}

std::vector<RegistrationCase> registrationCases() {
    // Used three times by the timeout case, once per attempt: 1500 ms outlasts the 300 ms limit
    // each time, giving three requests and one report.
    const RegistrationScript slow =
        reply([](RegistrationScript& s) { s.delay = std::chrono::milliseconds(1500); });
    return {
        {"Status503", {reply([](RegistrationScript& s) { s.status = 503; })}, tarvo::HttpError, 503, 1},
        {"HtmlPage",
         {reply([](RegistrationScript& s) {
             s.body = "<html><body>maintenance</body></html>";
             s.contentType = "text/html";
         })},
         tarvo::BadResponse,
         0,
         1},
        {"ServiceErrorCode",
         {reply([](RegistrationScript& s) {
             // The error is in the reply's own code field and the HTTP status is left at its
             // default, so the 401 expected in the report has to come from the body.
             s.code = 401;
             s.description = "invalid app token";
         })},
         tarvo::ServerError,
         401,
         1},
        {"WrongTypes",
         {reply([](RegistrationScript& s) { s.body = "{\"code\":0,\"data\":{\"userId\":7}}"; })},
         tarvo::BadResponse,
         0,
         1},
        {"ClosedWithoutReply",
         {reply([](RegistrationScript& s) { s.closeWithoutReply = true; })},
         tarvo::NetworkError,
         -1,
         1},
        {"TimeoutOnEveryAttempt", {slow, slow, slow}, tarvo::Timeout, 28, 3},
        {"AbortedByLogout",
         {reply([](RegistrationScript& s) { s.delay = std::chrono::milliseconds(2500); })},
         tarvo::Cancelled,
         0,
         1,
         true},
    };
}

class RegistrationFaults : public FaultBed, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationFaults, HostRegistersAgainAndCarriesOn) {
    const RegistrationCase& c = GetParam();
    shortTransfers();
    if (c.logoutDuring) {
        // Replaces the 300 ms just set. The scripted delay is 2500 ms, so with the short limit the
        // transfer could time out before the logout cancels it; 5000 ms leaves the logout as the
        // cause.
        testsupport::LocalService::tune([](tarvo::PushSettings& s) { s.m_httpTimeoutMs = 5000; });
    }
    for (const RegistrationScript& script : c.scripts) service().registration().script(script);
    Host& host = addHost();

    host.client->registerDevice(host.app);
    if (c.logoutDuring) {
        // Logging out only once the request has arrived makes sure a transfer under way is
        // aborted; an earlier logout might leave the service with no request, where the case
        // expects one.
        ASSERT_TRUE(server().waitFor([&] { return service().registration().requestCount() >= 1; }));
        host.client->logout();
    }
    // Three timeouts of 300 ms take about a second, so 15 seconds leaves ample room for pauses
    // between attempts and a slow machine.
    const Event failed = host.handler.waitFor("registerDevice", 1, std::chrono::seconds(15));
    ASSERT_EQ(failed.name, "registerDevice");
    EXPECT_EQ(failed.a, c.result) << failed.text;
    if (c.code >= 0) {
        EXPECT_EQ(failed.code, c.code) << failed.text;
    } else {
        // Reached only by the case with -1, where any error code will do as long as there is one.
        EXPECT_NE(failed.code, 0);
    }
    EXPECT_TRUE(failed.login.empty());
    // An exact count, so a needless retry after a definite refusal fails the test just as a
    // missing retry after a timeout does.
    EXPECT_EQ(service().registration().requestCount(), c.requests);

    // Registering again reaches the service's normal answer.
    host.client->registerDevice(host.app);
    // Asks for the second report, as the first is the failure already checked above.
    const Event registered = host.handler.waitFor("registerDevice", 2, std::chrono::seconds(15));
    ASSERT_EQ(registered.a, tarvo::Success) << registered.text;
    // The session below must run on what this registration returned: the login details are used to
    // connect, and the user id is how the server side finds the host.
    host.login = registered.login;
    host.user = registered.login.m_userId;
    ASSERT_TRUE(connect(host));
    const std::vector<std::string> ids = push(host, 5);
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_TRUE(waitSeen(host, ids));
    EXPECT_TRUE(waitAcked(host, ids));
    finish(host);
}

INSTANTIATE_TEST_SUITE_P(Registration, RegistrationFaults, ::testing::ValuesIn(registrationCases()),
                         [](const ::testing::TestParamInfo<RegistrationCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace faults
