// The emulator's sender API over real HTTP on loopback: validation of every
// request, the endpoints against a device logged in through the library,
// the event log it feeds, and the option reader of both executables.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/command_line.h"
#include "emulator/json_text.h"
#include "emulator/local_service.h"
#include "support/local_service.h"
#include "support/logged_service.h"

namespace {

using emulator::jsonLine;
using emulator::jsonMember;
using emulator::jsonString;
using emulator::JsonValue;

// libcurl's global set-up, once, before any test thread makes a transfer.
const bool s_curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// What request() brings back. A transfer that did not complete leaves status at 0, which matches
// no HTTP status, so a test comparing status fails without a separate error path.
struct Answer {
    long status = 0;
    JsonValue body;
    // Tells a response that parsed as JSON from one that did not. In the second case body is a
    // null value, so the two must be told apart here.
    bool json = false;
};

// libcurl may hand over one response in several pieces, so the data is appended rather than
// assigned. The return value must equal the bytes offered: a smaller number makes libcurl abort
// the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Makes one blocking transfer on a handle of its own, so several threads can call it at once, as
// the concurrent test does. It raises no test failure itself. The body is sent for POST only and
// ignored for other methods.
Answer request(const std::string& method, const std::string& url, const std::string& body = std::string(),
               const std::vector<std::string>& headers = {}) {
    Answer answer;
    if (!s_curlReady) return answer;
    std::string text;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    // curl_slist_append returns the head of the list and creates the list when given null, so the
    // result has to be stored back on each pass.
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    // A header given here replaces the one libcurl would write itself. The test of foreign host
    // names relies on that to send a Host that differs from the URL.
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // This changes only the method word of the request line. The body of a POST comes from the
    // POSTFIELDS options below; a DELETE goes out without one.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // The option is read through a variadic call, so the number must really be a long, hence the L
    // suffix. A service that hangs ends the transfer after five seconds and the status stays 0.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe when several
    // threads make transfers.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
    if (method == "POST") {
        // libcurl keeps this pointer without copying the text, so body must live until the
        // transfer ends; as a parameter of this function it does.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        // The explicit size spares libcurl from measuring the text and lets an empty body go out
        // as a POST of zero bytes, which the first bad request below needs.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // An HTTP error such as 404 still counts as CURLE_OK here, because failing on error statuses
    // is not switched on. Its status is therefore read like that of a success, and only a failed
    // transfer leaves 0.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(curl);
    // The handle refers to the header list until it is cleaned up, so the list is freed second.
    // Freeing a null list does nothing.
    curl_slist_free_all(list);
    // The false argument turns parse errors into a discarded value instead of an exception, so a
    // page of HTML or an empty response does not end the test.
    answer.body = JsonValue::parse(text, nullptr, false);
    answer.json = !answer.body.is_discarded();
    // A discarded value is swapped for a plain null, so callers that look up members are not
    // handed the parser's error marker.
    if (!answer.json) answer.body = JsonValue();
    return answer;
}

// One row of the table: the request to make, and the status and error text it must get. The text
// is matched as a part, so a message may say more than the row does.
struct BadRequest {
    const char* method;
    const char* path;
    std::string body;
    long status;
    const char* problem;  // a part of the "error" text
};

// The rows share one running service, so a request that brought it down would make the following
// rows and the health check at the end fail as well.
TEST(SenderApi, RefusesEveryBadRequestWithItsProblemAndStaysUp) {
    emulator::LocalPushService service;
    service.start();
    const std::string api = service.api().url();
    // The rows also fix the order of checks. An unknown fault for the unknown device 'nobody' must
    // give 400, not 404, so the body is judged before the device is looked up. The number
    // 4294967296 is 2 to the power 32, one more than 32 bits can hold. A repeated member name and
    // 100000 nested brackets must both come back as malformed JSON.
    const BadRequest cases[] = {
        {"POST", "/v1/messages", "", 400, "body is empty"},
        {"POST", "/v1/messages", "{bad", 400, "malformed JSON"},
        {"POST", "/v1/messages", "{\"topic\":\"t\",\"payload\":\"x\"} {}", 400, "malformed JSON"},
        {"POST", "/v1/messages", "{\"topic\":\"t\",\"topic\":\"u\",\"payload\":\"x\"}", 400,
         "malformed JSON"},
        {"POST", "/v1/messages", std::string(100000, '[') + std::string(100000, ']'), 400, "malformed JSON"},
        {"POST", "/v1/messages", "[1,2]", 400, "must be a JSON object"},
        {"POST", "/v1/messages", "\"text\"", 400, "must be a JSON object"},
        {"POST", "/v1/messages", "{\"topic\":\"t\",\"payload\":\"x\",\"extra\":1}", 400,
         "unknown field 'extra'"},
        {"POST", "/v1/messages", "{\"topic\":5,\"payload\":\"x\"}", 400, "field 'topic' must be a string"},
        {"POST", "/v1/messages", "{\"topic\":\"t\",\"payload\":null}", 400,
         "field 'payload' must be a string"},
        {"POST", "/v1/messages", "{\"topic\":\"t\",\"payload\":\"x\",\"notifyType\":1.5}", 400,
         "'notifyType'"},
        {"POST", "/v1/messages", "{\"topic\":\"t\",\"payload\":\"x\",\"passThrough\":4294967296}", 400,
         "'passThrough' must be a 32-bit integer"},
        {"POST", "/v1/messages", "{\"topic\":\"t\",\"payload\":\"x\",\"needAck\":\"yes\"}", 400,
         "'needAck' must be true or false"},
        {"POST", "/v1/messages", "{\"payload\":\"x\"}", 400,
         "one of userId, regId, topic or alias is required"},
        {"POST", "/v1/messages", "{\"topic\":\"t\",\"alias\":\"a\",\"payload\":\"x\"}", 400, "only one of"},
        {"POST", "/v1/messages", "{\"alias\":\"\",\"payload\":\"x\"}", 400, "'alias' must not be empty"},
        {"POST", "/v1/messages", "{\"topic\":\"t\"}", 400, "'payload' is required"},
        {"POST", "/v1/messages", "{\"userId\":\"nobody\",\"payload\":\"x\"}", 404, "unknown device 'nobody'"},
        {"POST", "/v1/messages", "{\"regId\":\"r1\",\"payload\":\"x\"}", 404, "no device has regId 'r1'"},
        {"GET", "/v1/devices/nobody", "", 404, "unknown device 'nobody'"},
        {"POST", "/v1/devices/nobody/faults", "{\"fault\":\"kick\"}", 404, "unknown device 'nobody'"},
        {"POST", "/v1/devices/nobody/faults", "{\"fault\":\"explode\"}", 400, "unknown fault 'explode'"},
        {"POST", "/v1/devices/nobody/faults", "{}", 400, "'fault' is required"},
        {"POST", "/v1/devices/nobody/faults", "{\"fault\":\"kick\",\"when\":1}", 400, "unknown field 'when'"},
        {"GET", "/v1/messages", "", 405, "use POST"},
        {"DELETE", "/v1/devices", "", 405, "use GET"},
        {"GET", "/v1/nothing", "", 404, "no such endpoint"},
        {"GET", "/no-such-page.html", "", 404, "no such endpoint"},
        {"POST", "/", "", 405, "use GET"},
        {"GET", "/v1/events?after=x", "", 400, "must be a whole number"},
        {"POST", "/v1/messages", "{\"topic\":\"t\",\"payloadBase64\":\"a*b=\"}", 400, "not Base64"},
        {"POST", "/v1/messages", "{\"topic\":\"t\",\"payload\":\"x\",\"payloadBase64\":\"eA==\"}", 400,
         "only one of payload"},
    };
    for (const BadRequest& c : cases) {
        // The body is cut to 80 characters because the nesting case alone is 200000 characters
        // long and would flood the failure output.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 80));
        const Answer answer = request(c.method, api + c.path, c.body);
        EXPECT_EQ(answer.status, c.status);
        // ASSERT leaves the test here, since the next check reads the error text and would say
        // nothing useful about a response without one.
        ASSERT_TRUE(answer.json && answer.body.is_object() && jsonMember(answer.body, "error").is_string());
        EXPECT_NE(jsonString(jsonMember(answer.body, "error")).find(c.problem), std::string::npos)
            << jsonString(jsonMember(answer.body, "error"));
    }
    // After the refusals an ordinary request must still be answered.
    const Answer health = request("GET", api + "/v1/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(jsonString(jsonMember(health.body, "status")), "ok");
    // A topic nobody subscribed to is no error: the message reaches no one.
    const Answer lonely = request("POST", api + "/v1/messages", "{\"topic\":\"t\",\"payload\":\"x\"}");
    EXPECT_EQ(lonely.status, 200);
    // Both halves are needed: emptiness alone would not tell an empty array from an empty value of
    // another kind.
    EXPECT_TRUE(jsonMember(lonely.body, "deliveredTo").is_array() &&
                jsonMember(lonely.body, "deliveredTo").empty());
}

// Compares the string form of the entries one by one and stops at the first match. An empty list
// gives false.
bool hasItem(const JsonValue& list, const std::string& item) {
    for (const auto& value : list)
        if (jsonString(value) == item) return true;
    return false;
}

// A device logged in through the library, seen and driven through the API;
// the event log tells the same story and never carries its credentials.
TEST(SenderApi, ShowsAndDrivesALoggedInDevice) {
    clitest::LoggedService bed;
    emulator::LocalPushService& service = bed.service();
    const std::string api = bed.api();
    const tarvo::PushAppInfo app = testsupport::LocalService::app();

    testsupport::RecordingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    testsupport::Event registered;
    testsupport::Event reg;
    // bringUp fills registered and reg, and the rest of the test is built from the ids and
    // credentials in them, so there is no point in going on after a failure.
    ASSERT_TRUE(clitest::bringUp(client, handler, registered, reg));
    const std::string user = registered.login.m_userId;
    client->subscribe("news", "");
    // Waiting for the result puts the subscription in place before the device is read through the
    // API, where 'news' must be among its topics.
    ASSERT_EQ(handler.waitFor("subscribe").a, tarvo::Success);

    const Answer sent = request("POST", api + "/v1/messages",
                                "{\"regId\":\"" + reg.reg.m_regId +
                                    "\",\"payload\":\"hi\",\"category\":\"c\","
                                    "\"notifyType\":3,\"passThrough\":1}");
    ASSERT_EQ(sent.status, 200);
    // The message was addressed by regId, yet the answer lists user ids, so the service has to map
    // one to the other.
    EXPECT_TRUE(hasItem(jsonMember(sent.body, "deliveredTo"), user));
    const testsupport::Event message = handler.waitFor("message");
    EXPECT_EQ(message.message.m_payload, "hi");
    EXPECT_EQ(message.message.m_category, "c");
    EXPECT_EQ(message.message.m_notifyType, 3);
    EXPECT_EQ(message.message.m_passThrough, 1);
    // The id in the API's answer must be the one the client received. The same id is looked up
    // later in the device's delivered and acknowledged lists.
    EXPECT_EQ(message.message.m_messageId, jsonString(jsonMember(sent.body, "messageId")));

    // The acknowledgement travels back to the service after the handler has seen the message.
    // Without this wait the device could be read before the id is in its acknowledged list. The
    // predicate also copes with a device that is not found.
    ASSERT_TRUE(service.push().waitFor([&] {
        auto d = service.push().device(user);
        return d && d->acked.size() == 1;
    }));
    const Answer device = request("GET", api + "/v1/devices/" + user);
    ASSERT_EQ(device.status, 200);
    EXPECT_TRUE(jsonMember(device.body, "connected").get<bool>());
    EXPECT_TRUE(jsonMember(device.body, "registered").get<bool>());
    EXPECT_EQ(jsonString(jsonMember(device.body, "deviceId")), app.m_deviceId);
    EXPECT_TRUE(hasItem(jsonMember(device.body, "topics"), "news"));
    EXPECT_TRUE(
        hasItem(jsonMember(device.body, "delivered"), jsonString(jsonMember(sent.body, "messageId"))));
    EXPECT_TRUE(
        hasItem(jsonMember(device.body, "acknowledged"), jsonString(jsonMember(sent.body, "messageId"))));
    // Looks at the top-level members of the device object by name. The log is searched for the
    // actual values further down.
    for (const char* secret : {"token", "security", "ssecurity", "regSecret"})
        EXPECT_FALSE(device.body.contains(secret)) << secret;
    const Answer all = request("GET", api + "/v1/devices");
    ASSERT_EQ(all.status, 200);
    // The size is asserted because the next line takes element 0.
    ASSERT_EQ(jsonMember(all.body, "devices").size(), 1u);
    EXPECT_EQ(jsonString(jsonMember(jsonMember(all.body, "devices")[0], "userId")), user);

    // A kick ends the stream; then the device is offline and a fault for it
    // is refused as such.
    const Answer kick = request("POST", api + "/v1/devices/" + user + "/faults", "{\"fault\":\"kick\"}");
    EXPECT_EQ(kick.status, 200);
    // The second connection event is the wanted one: the first was the login. In it a is 0 for a
    // connection that is down and b carries the reason.
    const testsupport::Event lost = handler.waitFor("connection", 2);
    EXPECT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, tarvo::Disconnected);
    // The client's event and the service's own record change separately. The next request expects
    // a refusal, so it must wait until the service too counts the device as offline.
    ASSERT_TRUE(service.push().waitFor([&] { return !service.push().device(user)->connected; }));
    const Answer offline = request("POST", api + "/v1/devices/" + user + "/faults", "{\"fault\":\"close\"}");
    // The status is 409 rather than 404, because the device is known and merely not connected.
    EXPECT_EQ(offline.status, 409);
    EXPECT_NE(jsonString(jsonMember(offline.body, "error")).find("not connected"), std::string::npos);

    // The handler is detached before the client is destroyed, so nothing is reported to it during
    // the teardown.
    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
    // The log is read after the stop, when the sessions it describes are over.
    bed.stop();

    const std::string written = bed.written();
    // These searches also fail if a credential is empty, since an empty string is found at
    // position 0. A missing token therefore cannot pass for one that was kept out of the log.
    EXPECT_EQ(written.find(registered.login.m_token), std::string::npos);
    EXPECT_EQ(written.find(registered.login.m_security), std::string::npos);
    EXPECT_EQ(written.find(reg.reg.m_regSecret), std::string::npos);
    // Names are gathered in a set, so the count of 1 checked below means the event occurred at
    // least once, not exactly once.
    std::set<std::string> seen;
    for (const JsonValue& entry : bed.entries()) {
        ASSERT_TRUE(jsonMember(entry, "time").is_string() && jsonMember(entry, "event").is_string())
            << jsonLine(entry);
        seen.insert(jsonString(jsonMember(entry, "event")));
    }
    for (const char* event : {"service.listening", "device.registered", "registration.request",
                              "resolver.request", "connection.accepted", "login.attempt", "login.accepted",
                              "app.registered", "topic.subscribed", "message.sent", "message.delivered",
                              "message.acked", "fault.triggered", "connection.closed", "api.request"})
        EXPECT_EQ(seen.count(event), 1u) << event;
}

// The registration-expired fault ends the registration: the old regId reaches
// nobody, the device shows unregistered, and a new registration gets a new id.
TEST(SenderApi, RegistrationExpiredFaultEndsTheRegistration) {
    clitest::LoggedService bed;
    const std::string api = bed.api();
    const tarvo::PushAppInfo app = testsupport::LocalService::app();

    testsupport::RecordingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    testsupport::Event registered;
    testsupport::Event reg;
    ASSERT_TRUE(clitest::bringUp(client, handler, registered, reg));
    const std::string user = registered.login.m_userId;
    client->subscribe("news", "");
    ASSERT_EQ(handler.waitFor("subscribe").a, tarvo::Success);
    // Kept for later: messages to this id must be refused, the new registration must differ from
    // it, and the log must name it.
    const std::string oldRegId = reg.reg.m_regId;

    const Answer fault =
        request("POST", api + "/v1/devices/" + user + "/faults", "{\"fault\":\"registration-expired\"}");
    ASSERT_EQ(fault.status, 200);
    // The test never asks to unregister. The fault makes the client report unregisterApp by
    // itself, with RegistrationExpired as the result. Waiting for it also orders the device
    // request below after the fault.
    EXPECT_EQ(handler.waitFor("unregisterApp").a, tarvo::RegistrationExpired);

    const Answer device = request("GET", api + "/v1/devices/" + user);
    // Connection and registration are separate states: the stream stays up while the registration,
    // its regId and its topics are gone.
    EXPECT_TRUE(jsonMember(device.body, "connected").get<bool>());
    EXPECT_FALSE(jsonMember(device.body, "registered").get<bool>());
    EXPECT_EQ(jsonString(jsonMember(device.body, "regId")), "");
    EXPECT_TRUE(jsonMember(device.body, "topics").empty());
    const Answer toOld =
        request("POST", api + "/v1/messages", "{\"regId\":\"" + oldRegId + "\",\"payload\":\"x\"}");
    // The old regId belongs to no device now and gives 404, whereas the user id sent to next still
    // names one. That request succeeds with 200 and an empty list of receivers.
    EXPECT_EQ(toOld.status, 404);
    const Answer toUser =
        request("POST", api + "/v1/messages", "{\"userId\":\"" + user + "\",\"payload\":\"x\"}");
    EXPECT_EQ(toUser.status, 200);
    EXPECT_TRUE(jsonMember(toUser.body, "deliveredTo").empty());

    // A client answers registerApp from its own record once registered, so
    // a new client registers again: a new registration that messages reach.
    client->logout();
    // The second connection event, after the one from the login, shows that the logout is complete
    // before the handler is taken away.
    ASSERT_EQ(handler.waitFor("connection", 2).a, 0);
    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
    // A fresh handler starts without past events, so waiting for its first connection or message
    // cannot be satisfied by something the old client received.
    testsupport::RecordingHandler second;
    client = tarvo::createPushClient();
    client->setHandler(&second);
    // The device's login is reused while the registration record is left empty, so registerApp
    // below has no earlier result to answer from.
    client->login(app, registered.login, tarvo::PushRegInfo());
    ASSERT_EQ(second.waitFor("connection").a, 1);
    client->registerApp(nullptr);
    const testsupport::Event again = second.waitFor("registerApp");
    ASSERT_EQ(again.a, tarvo::Success);
    EXPECT_NE(again.reg.m_regId, oldRegId);
    const Answer toNew = request("POST", api + "/v1/messages",
                                 "{\"regId\":\"" + again.reg.m_regId + "\",\"payload\":\"back\"}");
    EXPECT_TRUE(hasItem(jsonMember(toNew.body, "deliveredTo"), user));
    EXPECT_EQ(second.waitFor("message").text, "back");

    client->logout();
    // Again the second connection event: the first on this handler was the new client's login.
    second.waitFor("connection", 2);
    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
    bed.stop();
    const std::string events = bed.written();
    // The search needs regId directly after the event name, so it depends on the order in which
    // the log writes members as well as on their values.
    EXPECT_NE(events.find("\"event\":\"app.unregistered\",\"regId\":\"" + oldRegId + "\""), std::string::npos)
        << events;
    // Here "time" must follow the event name at once. An entry with another member written between
    // the two would not match.
    EXPECT_NE(events.find("\"event\":\"topic.unsubscribed\",\"time\""), std::string::npos);
}

// The page and the feeds it reads: the console's files at the root, the fault
// names and the event log from the first entry on.
TEST(SenderApi, ServesTheConsoleFaultNamesAndEventFeed) {
    // No device logs in for this test: the fault names, the feed and the pages are served without
    // one.
    emulator::LocalPushService service;
    service.start();
    const std::string api = service.api().url();
    const Answer faults = request("GET", api + "/v1/faults");
    ASSERT_EQ(faults.status, 200);
    EXPECT_TRUE(hasItem(jsonMember(faults.body, "faults"), "kick"));
    EXPECT_TRUE(hasItem(jsonMember(faults.body, "faults"), "registration-expired"));
    EXPECT_TRUE(hasItem(jsonMember(faults.body, "faults"), "freeze"));
    EXPECT_TRUE(hasItem(jsonMember(faults.body, "faults"), "silent-pings"));
    // Numbering starts at 1, so after=0 begins with the first entry. With limit=2 the feed holds
    // two entries and next is 2, not 3: it is the position reached, not the number of the coming
    // entry.
    const Answer feed = request("GET", api + "/v1/events?after=0&limit=2");
    ASSERT_EQ(feed.status, 200);
    ASSERT_EQ(jsonMember(feed.body, "events").size(), 2u);
    EXPECT_EQ(jsonString(jsonMember(jsonMember(feed.body, "events")[0], "event")), "service.listening");
    EXPECT_EQ(jsonMember(jsonMember(feed.body, "events")[0], "seq").get<std::uint64_t>(), 1u);
    EXPECT_EQ(jsonMember(feed.body, "next").get<std::uint64_t>(), 2u);
    // Only the status is compared, because pages and scripts are not JSON and leave the parsed
    // body null.
    for (const char* path : {"/", "/index.html", "/console.js", "/console.css"})
        EXPECT_EQ(request("GET", api + path).status, 200) << path;
}

// A page of another site in the developer's browser, or a name rebound to
// 127.0.0.1, reaches the port too: such callers are refused before anything
// is done, while the console's own page and local programs are served.
TEST(SenderApi, RefusesPagesOfOtherSitesAndForeignHostNames) {
    emulator::LocalPushService service;
    service.start();
    const std::string api = service.api().url();
    const std::string port = std::to_string(service.api().port());
    struct Caller {
        std::vector<std::string> headers;
        long status;
    };
    // An origin is scheme, host and port together, so the right host with port 1 is refused like
    // another site. Browsers send the origin "null" for pages without a usable one, and that is
    // refused too. A caller without an Origin header passes, as local programs send none.
    const Caller callers[] = {
        {{}, 200},
        {{"Origin: http://127.0.0.1:" + port}, 200},
        {{"Origin: http://localhost:" + port, "Host: localhost:" + port}, 200},
        {{"Origin: http://attacker.example"}, 403},
        {{"Origin: null"}, 403},
        {{"Origin: http://127.0.0.1:1"}, 403},
        {{"Host: rebound.example:" + port}, 403},
    };
    for (const Caller& c : callers) {
        // The first header names the case in failure output. The empty row needs its own text,
        // because front() must not be called on an empty vector.
        const std::string shown = c.headers.empty() ? std::string("no headers") : c.headers.front();
        const Answer read = request("GET", api + "/v1/devices", "", c.headers);
        EXPECT_EQ(read.status, c.status) << shown;
        const Answer send =
            request("POST", api + "/v1/messages", R"({"topic":"t","payload":"p"})", c.headers);
        // Refusal must cover reading as well as sending. For permitted callers the POST need only
        // differ from 403, since this test is about who may call and not about the result of the
        // message.
        if (c.status == 403) {
            EXPECT_EQ(send.status, 403) << shown;
            EXPECT_TRUE(send.body.contains("error")) << shown;
        } else {
            EXPECT_NE(send.status, 403) << shown;
        }
    }
}

// Hosts' threads post at once while events are written from the same
// records: every message reaches the device once and is acknowledged.
TEST(SenderApi, ConcurrentSendsAllArriveOnce) {
    clitest::LoggedService bed;
    emulator::LocalPushService& service = bed.service();
    const std::string api = bed.api();

    testsupport::RecordingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    testsupport::Event registered;
    testsupport::Event reg;
    ASSERT_TRUE(clitest::bringUp(client, handler, registered, reg));
    const std::string user = registered.login.m_userId;

    const int threads = 4;
    const int each = 10;
    std::vector<std::thread> senders;
    // Four threads raise this counter, so it has to be atomic. They count successes instead of
    // asserting, and the total is compared once they have finished.
    std::atomic<int> accepted{0};
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run.
        // The rest is captured by reference and stays alive until the joins below.
        senders.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                // Thread and round make the text unique, from "0-0" to "3-9", which gives 40
                // different payloads to tell apart later.
                const std::string body = "{\"userId\":\"" + user + "\",\"payload\":\"" + std::to_string(t) +
                                         "-" + std::to_string(i) + "\"}";
                if (request("POST", api + "/v1/messages", body).status == 200) ++accepted;
                // Reading the listing between posts makes reads of the device records overlap with
                // the writes of the other threads.
                request("GET", api + "/v1/devices");
            }
        });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(accepted.load(), threads * each);
    // Waits for the 40th message event, 4 threads times 10 messages.
    EXPECT_EQ(handler.waitFor("message", threads * each).name, "message");
    // The number of acknowledgements must be exactly 40, which ties the service's count to what
    // was sent.
    EXPECT_TRUE(service.push().waitFor([&] {
        auto d = service.push().device(user);
        return d && d->acked.size() == static_cast<std::size_t>(threads * each);
    }));
    // With 40 different payloads sent, 40 distinct ones received means none was lost, not even one
    // hidden by a second copy of another.
    std::set<std::string> payloads;
    for (const auto& e : handler.events())
        if (e.name == "message") payloads.insert(e.text);
    EXPECT_EQ(payloads.size(), static_cast<std::size_t>(threads * each));

    client->logout();
    handler.waitFor("connection", 2);
    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
    bed.stop();
}

// A device that has had many messages: the listing still answers, with the
// counts of all of them and only the newest ids; the device's own form keeps
// the newest kKeptHistory.
TEST(SenderApi, ListingAfterManyMessagesCountsThemAll) {
    clitest::LoggedService bed;
    emulator::LocalPushService& service = bed.service();
    const std::string api = bed.api();
    testsupport::RecordingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    testsupport::Event registered;
    testsupport::Event reg;
    ASSERT_TRUE(clitest::bringUp(client, handler, registered, reg));
    const std::string user = registered.login.m_userId;

    const std::size_t kMessages = 20000;
    std::string lastId;
    // The messages go straight to the service object, which avoids 20000 HTTP requests. The last
    // id is kept because both lists run from oldest to newest and must end with it.
    for (std::size_t m = 0; m < kMessages; ++m)
        lastId = service.push().sendMessage(emulator::DeliveryTarget::user(user), "m").messageId;
    // Reads the running count rather than the size of the acked list, which stops growing at
    // kKeptHistory and would never reach 20000. An unread device leaves the count at 0.
    auto acked = [&] {
        std::uint64_t count = 0;
        service.push().readDevice(user, [&](const emulator::DeviceState& d) { count = d.ackedCount; });
        return count;
    };
    // The limit is set to 240 seconds for this many messages, and a failure prints how many
    // acknowledgements had arrived.
    ASSERT_TRUE(service.push().waitFor([&] { return acked() == kMessages; }, std::chrono::seconds(240)))
        << acked();

    const Answer all = request("GET", api + "/v1/devices");
    ASSERT_EQ(all.status, 200);
    ASSERT_EQ(jsonMember(all.body, "devices").size(), 1u);
    const JsonValue& listed = jsonMember(all.body, "devices")[0];
    EXPECT_EQ(jsonMember(listed, "deliveredCount").get<std::uint64_t>(), kMessages);
    EXPECT_EQ(jsonMember(listed, "acknowledgedCount").get<std::uint64_t>(), kMessages);
    // The list must not be empty, because its last element is taken at size minus 1, which would
    // wrap around for a size of 0.
    ASSERT_TRUE(jsonMember(listed, "delivered").is_array() && jsonMember(listed, "delivered").size() > 0);
    // The listing shows at most 100 ids per device, while the counts above still cover the whole
    // 20000.
    EXPECT_LE(jsonMember(listed, "delivered").size(), 100u);
    EXPECT_EQ(jsonString(jsonMember(listed, "delivered")[jsonMember(listed, "delivered").size() - 1]),
              lastId);

    const Answer one = request("GET", api + "/v1/devices/" + user);
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(jsonMember(one.body, "deliveredCount").get<std::uint64_t>(), kMessages);
    // The device's own form must hold exactly kKeptHistory ids, while its count still says 20000.
    EXPECT_EQ(jsonMember(one.body, "delivered").size(), emulator::DeviceState::kKeptHistory);
    EXPECT_EQ(jsonMember(one.body, "acknowledged").size(), emulator::DeviceState::kKeptHistory);
    EXPECT_EQ(jsonString(jsonMember(one.body, "delivered")[jsonMember(one.body, "delivered").size() - 1]),
              lastId);
    const auto state = service.push().device(user);
    ASSERT_TRUE(state);
    // The list of received items is bounded too, but its counter goes on: one registration and
    // 20000 acknowledgements make 20001.
    EXPECT_EQ(state->received.size(), emulator::DeviceState::kKeptHistory);
    EXPECT_EQ(state->receivedCount, state->ackedCount + 1);  // the registration, then the acks

    client->logout();
    tarvo::destroyPushClient(&client);
}

// The log's format has one object per line, so text from the fields must not be able to break a
// line or replace the members the log sets itself.
TEST(EventLog, WritesOneObjectPerLineWhateverTheFieldsHold) {
    std::ostringstream out;
    emulator::EventLog log(&out);
    JsonValue fields = JsonValue::object();
    fields["text"] = "two\nlines \"quoted\"";
    // The fields use the log's own member names on purpose. The log's values must win, so the
    // entry is still called "first" and carries a real time.
    fields["event"] = "not the name";
    fields["time"] = "not the time";
    log.write("first", fields);
    log.write("second");
    // Fields that are not an object have no member names to add. The entry is still written, with
    // just event and time, which is why its size must be 2.
    log.write("third", JsonValue("not an object"));
    EXPECT_EQ(log.count(), 3u);
    std::istringstream lines(out.str());
    std::string line;
    std::vector<JsonValue> entries;
    // Splitting at newlines is the real check: a newline written unescaped would cut the first
    // entry into two lines that do not parse.
    while (std::getline(lines, line)) {
        const JsonValue entry = JsonValue::parse(line, nullptr, false);
        ASSERT_FALSE(entry.is_discarded()) << line;
        entries.push_back(entry);
    }
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(jsonString(jsonMember(entries[0], "event")), "first");
    EXPECT_EQ(jsonString(jsonMember(entries[0], "text")), "two\nlines \"quoted\"");
    EXPECT_NE(jsonString(jsonMember(entries[0], "time")), "not the time");
    EXPECT_EQ(jsonString(jsonMember(entries[1], "event")), "second");
    EXPECT_EQ(entries[2].size(), 2u);
}

// The arguments as typed after the program name, and a part of the message they must cause.
struct ArgCase {
    std::vector<const char*> argv;
    const char* error;  // empty: accepted
};

TEST(CommandLine, ReadsOptionsAndNamesEveryMistake) {
    const ArgCase cases[] = {
        {{"--port", "80", "--topic", "a", "--topic=b", "--quiet"}, ""},
        {{"--port"}, "needs a value"},
        {{"--port", "x"}, "needs a whole number"},
        {{"--port", "80x"}, "needs a whole number"},
        {{"--port", "65536"}, "between 0 and 65535"},
        {{"--port", "1", "--port", "2"}, "given twice"},
        {{"--quiet=1"}, "takes no value"},
        {{"--nope"}, "unknown option '--nope'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"-x"}, "unexpected argument '-x'"},
    };
    for (const ArgCase& c : cases) {
        // A new parser for each case keeps options of one from counting in the next. The last
        // member of the topic entry allows repetition: topic may come twice, while a second port
        // is "given twice". The empty value name makes quiet an option without a value.
        emulator::CommandLine args(
            "prog", "summary",
            {{"port", "PORT", "a port"}, {"topic", "T", "a topic", true}, {"quiet", "", "q"}});
        // The program name goes first, as in the arguments main receives. The casts are there
        // because parse takes pointers to non-const characters.
        std::vector<char*> argv{const_cast<char*>("prog")};
        for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
        std::string error;
        try {
            args.parse(static_cast<int>(argv.size()), argv.data());
            // The port is read inside the try block so that a UsageError counts whether it comes
            // from parsing or from converting the value.
            args.port("port");
        } catch (const emulator::UsageError& e) {
            error = e.what();
        }
        SCOPED_TRACE(c.argv.empty() ? "" : c.argv[0]);
        // Only the first case is accepted. It writes topic once with a space and once with an
        // equals sign, and both values must come back in the order given.
        if (*c.error == '\0') {
            EXPECT_EQ(error, "");
            EXPECT_EQ(args.port("port"), 80);
            EXPECT_EQ(args.values("topic"), (std::vector<std::string>{"a", "b"}));
            EXPECT_TRUE(args.has("quiet"));
            EXPECT_FALSE(args.helpRequested());
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

}  // namespace
