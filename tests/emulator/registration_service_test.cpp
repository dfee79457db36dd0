// The emulator's registration service seen by a real HTTPS client: the form it
// reads, the JSON replies it writes, its scripts and its certificate; and the
// form decoding shared by the emulator's services.
#include "emulator/registration_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "emulator/device_registry.h"
#include "emulator/http_server.h"
#include "emulator/json_text.h"
#include "http/easy_curl.h"
#include "support/http_test_support.h"

namespace {

using emulator::jsonIsInt32;
using emulator::jsonMember;
using emulator::jsonString;
using emulator::JsonValue;

using namespace std::chrono_literals;
using emulator::RegistrationService;
using tarvo::EasyCurl;

// Covers both ways to write a space, %20 in devid and + in model, and a real plus sign as %2B in
// appid. The decoded values are "d 1", "pc x" and "app+1".
const char* const kForm =
    "devid=d%201&appid=app%2B1&apptoken=tok&appversion=1.2&sdkversion=1.0&packagename=p.k&model=pc+x&os="
    "windows";

// What one request came to: code is the curl result and status the HTTP status. A status of 0
// means that no response arrived, as when the service closes the connection.
struct Exchange {
    int code = -1;
    long status = 0;
    std::string body;
};

// Parses with exceptions turned off. Text that is not JSON fails the test but yields a null value,
// so the caller goes on instead of ending in a throw.
JsonValue parseJson(const std::string& text) {
    JsonValue root = JsonValue::parse(text, nullptr, false);
    EXPECT_FALSE(root.is_discarded()) << text;
    return root.is_discarded() ? JsonValue() : root;
}

std::string run(const std::string& command) { return httptest::commandOutput(command); }

// Runs a fresh service and registry for each test, with the client set to trust the service's CA.
// The registry is declared before the service and is therefore destroyed after it. Tests look into
// it directly to see what a request stored.
class RegistrationServiceTest : public httptest::SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        // The process id keeps test processes that run at the same time from overwriting or
        // removing each other's CA file.
        m_caFile = (std::filesystem::temp_directory_path() /
                    ("tarvo-registration-" + std::to_string(getpid()) + "-ca.pem"))
                       .string();
        RegistrationService::Options options;
        options.caFile = m_caFile;
        m_service = std::make_unique<RegistrationService>(m_registry, options);
        m_service->start();
        // The path given to the service as its CA file is also the client's CA bundle, so that the
        // HTTPS requests in post can verify the service's certificate.
        changeSettings([&](tarvo::PushSettings& s) { s.m_caBundle = m_caFile; });
    }
    void TearDown() override {
        m_service->stop();
        std::filesystem::remove(m_caFile);
        SettingsFixture::TearDown();
    }

    // Sends one form with a new curl handle and the settings in force at that moment. The exchange
    // is declared before the handle because the writer holds a pointer to its body. The limit of 5
    // seconds leaves ample room for the scripted delay of 200 ms.
    Exchange post(const std::string& body, const std::string& path = "/pass/register") {
        Exchange exchange;
        EasyCurl curl(httptest::httpOptionsNow());
        curl.setWriteFunction(tarvo::CurlStringWriter(&exchange.body));
        exchange.code = curl.post("https://" + m_service->host() + path, body, 5s);
        exchange.status = curl.responseCode();
        return exchange;
    }

    emulator::DeviceRegistry m_registry;
    std::unique_ptr<RegistrationService> m_service;
    std::string m_caFile;
};

TEST_F(RegistrationServiceTest, RegistersDeviceFromForm) {
    const Exchange first = post(kForm);
    ASSERT_EQ(first.code, CURLE_OK) << EasyCurl::errorString(first.code);
    EXPECT_EQ(first.status, 200);
    const JsonValue reply = parseJson(first.body);
    // The type is asserted first because get<int> throws on a value that is not a number.
    ASSERT_TRUE(jsonIsInt32(jsonMember(reply, "code")));
    EXPECT_EQ(jsonMember(reply, "code").get<int>(), 0);
    const JsonValue& data = jsonMember(reply, "data");
    ASSERT_TRUE(jsonMember(data, "userId").is_string() && jsonMember(data, "token").is_string() &&
                jsonMember(data, "ssecurity").is_string());
    EXPECT_FALSE(jsonString(jsonMember(data, "userId")).empty());

    const auto record = m_registry.find(jsonString(jsonMember(data, "userId")));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->deviceId, "d 1");
    EXPECT_EQ(record->appId, "app+1");
    EXPECT_EQ(record->model, "pc x");
    EXPECT_EQ(record->token, jsonString(jsonMember(data, "token")));
    EXPECT_EQ(record->security, jsonString(jsonMember(data, "ssecurity")));

    // The same device again gets the same credentials.
    const JsonValue again = parseJson(post(kForm).body);
    EXPECT_EQ(jsonMember(again, "data"), data);
    EXPECT_EQ(m_service->requestCount(), 2u);
    // The service keeps the body as it was sent, still percent-encoded; only the registry record
    // holds decoded values.
    EXPECT_EQ(m_service->lastRequest().body, kForm);
}

TEST_F(RegistrationServiceTest, ScriptedReplies) {
    struct Case {
        const char* name;
        RegistrationService::Script script;
        int code;
        long status;
        std::string json;  // expected reply, compared as JSON; empty: not JSON
    } cases[6] = {};
    cases[0] = {"error with description", {}, CURLE_OK, 200, R"({"code":401,"description":"bad app"})"};
    cases[0].script.code = 401;
    cases[0].script.description = "bad app";
    // Without a scripted description the member is left out of the reply rather than sent as an
    // empty string.
    cases[1] = {"error without description", {}, CURLE_OK, 200, R"({"code":5})"};
    cases[1].script.code = 5;
    cases[2] = {"HTTP status", {}, CURLE_OK, 503, ""};
    cases[2].script.status = 503;
    cases[2].script.body = "<html>unavailable</html>";
    cases[3] = {"HTML page with 200", {}, CURLE_OK, 200, ""};
    cases[3].script.body = "<html>login</html>";
    cases[4] = {"closed connection", {}, CURLE_GOT_NOTHING, 0, ""};
    cases[4].script.closeWithoutReply = true;
    cases[5] = {"delayed error", {}, CURLE_OK, 200, R"({"code":7,"description":"later"})"};
    cases[5].script.code = 7;
    cases[5].script.description = "later";
    cases[5].script.delay = 200ms;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_service->script(c.script);
        // The service lives through all the cases, so its count is compared with the one before
        // the request. The request whose connection is closed without a reply counts as well.
        const std::size_t before = m_service->requestCount();
        const Exchange exchange = post(kForm);
        EXPECT_EQ(exchange.code, c.code) << EasyCurl::errorString(exchange.code);
        EXPECT_EQ(exchange.status, c.status);
        EXPECT_EQ(m_service->requestCount(), before + 1);
        // Comparing parsed values leaves spacing and member order open, while a scripted body must
        // arrive byte for byte.
        if (!c.json.empty()) {
            EXPECT_EQ(parseJson(exchange.body), parseJson(c.json)) << exchange.body;
        }
        if (c.script.body) {
            EXPECT_EQ(exchange.body, *c.script.body);
        }
    }
    EXPECT_TRUE(m_registry.all().empty());  // no scripted reply registered anything
}

// A field past the bound is answered with the service's error (which the
// library reports as result 11 with the code and the text) and nothing is
// stored, so that a saved state never grows past what it can load again.
TEST_F(RegistrationServiceTest, OverlongFieldIsRefusedAndNotStored) {
    const std::size_t bound = RegistrationService::kMaxFieldBytes;
    const std::map<std::string, std::string> fields = {
        {"devid", "d1"},       {"appid", "1000001"},   {"apptoken", "tok"}, {"appversion", "1.0"},
        {"sdkversion", "1.0"}, {"packagename", "p.k"}, {"model", "pc"},     {"os", "windows"}};
    // Builds the whole form with one field's value replaced. Values go in as given, without
    // encoding, so the caller must pass text that is already fit for a form.
    auto formWith = [&](const std::string& name, const std::string& value) {
        std::string form;
        for (const auto& field : fields)
            form +=
                (form.empty() ? "" : "&") + field.first + "=" + (field.first == name ? value : field.second);
        return form;
    };
    for (const auto& field : fields) {
        SCOPED_TRACE(field.first);
        // Percent-encoded, the decoded value is what counts.
        std::string encoded;
        // The loop runs bound + 1 times, so the field decodes to one byte more than is allowed.
        // The encoded text is three times that long.
        for (std::size_t i = 0; i <= bound; ++i) encoded += "%41";
        const Exchange refused = post(formWith(field.first, encoded));
        ASSERT_EQ(refused.code, CURLE_OK) << EasyCurl::errorString(refused.code);
        EXPECT_EQ(refused.status, 200);
        const JsonValue reply = parseJson(refused.body);
        // The refusal is in the JSON, not in the HTTP status, which stays 200. The description
        // must name the field in quotes, so that a short name such as os cannot match inside
        // another word.
        EXPECT_EQ(jsonMember(reply, "code").get<int>(), 400) << refused.body;
        EXPECT_NE(jsonString(jsonMember(reply, "description")).find("'" + field.first + "'"),
                  std::string::npos)
            << refused.body;
        EXPECT_TRUE(jsonMember(reply, "data").is_null());
        EXPECT_TRUE(m_registry.all().empty());
    }
    // At the bound a field is taken (the device id makes each one new).
    const Exchange taken = post(formWith("devid", std::string(bound, 'x')));
    EXPECT_EQ(jsonMember(parseJson(taken.body), "code").get<int>(), 0) << taken.body;
    // Exactly one record also shows that none of the refused forms left anything behind.
    ASSERT_EQ(m_registry.all().size(), 1u);
    EXPECT_EQ(m_registry.all().front().deviceId.size(), bound);
}

// The form is complete and the GET uses the right path, so each request is wrong in one respect
// only: first the path, then the method. Both get 404.
TEST_F(RegistrationServiceTest, OnlyPostToRegisterPath) {
    EXPECT_EQ(post(kForm, "/pass/other").status, 404);
    EasyCurl curl(httptest::httpOptionsNow());
    std::string body;
    EXPECT_EQ(curl.get("https://" + m_service->host() + "/pass/register", &body, 5s), CURLE_OK);
    EXPECT_EQ(curl.responseCode(), 404);
    EXPECT_TRUE(m_registry.all().empty());
}

// Checks the certificate with a second implementation. The address must be among the subject
// alternative names, since the client connects by IP, and the file must verify with itself as the
// only CA given. It must also hold the same text as caPem.
TEST_F(RegistrationServiceTest, CertificateAsOpensslSeesIt) {
    if (run("openssl version").empty()) GTEST_SKIP() << "no openssl command";
    EXPECT_NE(
        run("openssl x509 -in " + m_caFile + " -noout -ext subjectAltName").find("IP Address:127.0.0.1"),
        std::string::npos);
    EXPECT_NE(run("openssl verify -CAfile " + m_caFile + " " + m_caFile).find(": OK"), std::string::npos);
    EXPECT_EQ(run("cat " + m_caFile), m_service->caPem());
}

// Names are decoded like values. A broken or cut escape such as %zz or %4 stays as written, a name
// without "=" gets an empty value, the empty piece between two "&" is dropped, and of two equal
// names the last wins.
TEST(EmulatorForm, Decoding) {
    using Form = std::map<std::string, std::string>;
    struct Case {
        const char* text;
        Form expected;
    } cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"d%201=x%2Fy", {{"d 1", "x/y"}}},
        {"e=%C3%A9&p=1+2", {{"e", "\xC3\xA9"}, {"p", "1 2"}}},
        {"bad=%zz&cut=%4", {{"bad", "%zz"}, {"cut", "%4"}}},
        {"flag&&empty=", {{"flag", ""}, {"empty", ""}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(emulator::parseForm(c.text), c.expected);
    }
}

}  // namespace
