// Login texts the stream cannot carry: refused by the login itself, with
// result 10 and the field named, before any connection is made; texts of any
// language in well-formed UTF-8 log in as they are.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "support/diagnostic_log.h"
#include "support/io_wait.h"
#include "support/known_device.h"
#include "support/local_service.h"
#include "xml/tag_text.h"

namespace {

using testsupport::Event;
using testsupport::LocalService;

// Logs in to a local push service with one field spoiled at a time and expects the refusal to
// arrive through the connection callback. A good login on the same client then shows that the
// refusal cost no connection. The fixture holds the service, log, handler and client, and the
// parameterised test runs once per row of kUnfit. The last test needs none of that: it calls
// xmpp::isXmlCharText directly with byte sequences at the edges of what is allowed.
const char* const kUser = "1000077";

class LoginTexts : public ::testing::Test {
protected:
    void SetUp() override {
        m_client = tarvo::createPushClient();
        m_client->setHandler(&m_handler);
    }
    void TearDown() override {
        // The handler is detached first, so that the client does not go away while still pointing
        // at m_handler. This destroy is not the waiting variant, so the drain comes after it,
        // while the fixture's members still exist.
        m_client->setHandler(nullptr);
        tarvo::destroyPushClient(&m_client);
        EXPECT_TRUE(testsupport::drainIo());
    }

    // The device in the registry; the login records that go with it.
    tarvo::PushLoginInfo addDevice(const tarvo::PushAppInfo& app, const std::string& resource = "pcQ7zK2") {
        return pushtest::addKnownDevice(m_service, kUser, app, resource, "bG9naW4tdGV4dHMtc2VjcmV0");
    }
    emulator::PushServer& server() { return m_service.push(); }

    LocalService m_service;
    testsupport::DiagnosticLog m_log;
    testsupport::RecordingHandler m_handler;
    tarvo::PushClient* m_client = nullptr;
};

// One unfit text, put into otherwise good records.
struct UnfitCase {
    const char* name;
    // Must appear both in the error text given to the callback and in a diagnostic line.
    const char* field;
    // Gets copies of both records and changes a single field, so a refusal can only come from that
    // field.
    std::function<void(tarvo::PushAppInfo&, tarvo::PushLoginInfo&)> spoil;
};

// GoogleTest prints the parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const UnfitCase& c) { return out << c.name; }

class UnfitLoginText : public LoginTexts, public ::testing::WithParamInterface<UnfitCase> {};

TEST_P(UnfitLoginText, RefusedBeforeAnyConnection) {
    const UnfitCase& c = GetParam();
    const tarvo::PushAppInfo app = LocalService::app();
    const tarvo::PushLoginInfo login = addDevice(app);
    tarvo::PushAppInfo badApp = app;
    tarvo::PushLoginInfo badLogin = login;
    c.spoil(badApp, badLogin);

    m_client->login(badApp, badLogin, tarvo::PushRegInfo());
    const Event refused = m_handler.waitFor("connection");
    ASSERT_FALSE(refused.name.empty());
    EXPECT_EQ(refused.a, 0);
    EXPECT_EQ(refused.b, tarvo::BadResponse);
    EXPECT_EQ(refused.code, 0);
    EXPECT_NE(refused.text.find(c.field), std::string::npos) << refused.text;
    EXPECT_TRUE(m_log.containsPart(c.field));
    EXPECT_FALSE(m_client->isConnected());

    // The good records log in next: the server's first connection is theirs,
    // so the refused login never reached it.
    m_client->login(app, login, tarvo::PushRegInfo());
    // Waits for the second event, because the refusal above was already the first.
    const Event connected = m_handler.waitFor("connection", 2);
    ASSERT_EQ(connected.a, 1) << connected.b << " " << connected.text;
    // Had the refused login connected, the count would be 2 and connection 1 would be the wrong
    // one to inspect.
    EXPECT_EQ(server().acceptedConnections(), 1);
    const auto first = server().connection(1);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->credentialsOk) << first->refusalReason;
    EXPECT_EQ(m_handler.count("connection"), 2u);
}

// Most rows append to a good value; the overlong user id and both models replace it. The 1024
// digits are all valid characters, so only the length is at fault, and the double quote is refused
// although it is well-formed text. ED A0 80 would encode U+D800, EF BF BE is U+FFFE, E2 82 lacks
// its third byte, and E0 80 AF spells "/" in three bytes instead of one. NUL needs a std::string
// with an explicit length, since a plain literal would end there.
const UnfitCase kUnfit[] = {
    {"NulInDeviceId", "PushAppInfo::m_deviceId",
     [](tarvo::PushAppInfo& a, tarvo::PushLoginInfo&) { a.m_deviceId += std::string(1, '\0') + "x"; }},
    {"LoneContinuationInDeviceId", "PushAppInfo::m_deviceId",
     [](tarvo::PushAppInfo& a, tarvo::PushLoginInfo&) { a.m_deviceId += "\x80"; }},
    {"ControlByteInToken", "PushLoginInfo::m_token",
     [](tarvo::PushAppInfo&, tarvo::PushLoginInfo& l) { l.m_token += "\x01"; }},
    {"ByteFFInToken", "PushLoginInfo::m_token",
     [](tarvo::PushAppInfo&, tarvo::PushLoginInfo& l) { l.m_token += "\xff"; }},
    {"SurrogateInUserId", "PushLoginInfo::m_userId",
     [](tarvo::PushAppInfo&, tarvo::PushLoginInfo& l) { l.m_userId += "\xed\xa0\x80"; }},
    {"OverlongUserId", "PushLoginInfo::m_userId",
     [](tarvo::PushAppInfo&, tarvo::PushLoginInfo& l) { l.m_userId = std::string(1024, '1'); }},
    {"NoncharacterInResource", "PushLoginInfo::m_resource",
     [](tarvo::PushAppInfo&, tarvo::PushLoginInfo& l) { l.m_resource += "\xef\xbf\xbe"; }},
    {"CutSequenceInResource", "PushLoginInfo::m_resource",
     [](tarvo::PushAppInfo&, tarvo::PushLoginInfo& l) { l.m_resource += "\xe2\x82"; }},
    {"OverlongFormInAppId", "PushAppInfo::m_appId",
     [](tarvo::PushAppInfo& a, tarvo::PushLoginInfo&) { a.m_appId += "\xe0\x80\xaf"; }},
    {"QuoteInModel", "PushAppInfo::m_model",
     [](tarvo::PushAppInfo& a, tarvo::PushLoginInfo&) { a.m_model = "pc \"x\""; }},
    {"NulInModel", "PushAppInfo::m_model",
     [](tarvo::PushAppInfo& a, tarvo::PushLoginInfo&) { a.m_model = std::string("pc\0", 3); }},
};

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Fields, UnfitLoginText, ::testing::ValuesIn(kUnfit),
                         [](const ::testing::TestParamInfo<UnfitCase>& info) { return info.param.name; });

// Texts of any script, escaped characters in the bind and the longest
// address parts travel as they are and log in.
TEST_F(LoginTexts, WellFormedTextsOfAnyScriptLogIn) {
    // Mixes two-, three- and four-byte characters with < and &, which cannot stand unescaped in
    // XML.
    tarvo::PushAppInfo app = LocalService::app("Gerät-€-\xf0\x9d\x84\x9e-<&'>");
    app.m_appId = "2882303761517-ü";
    // The single quote and > are accepted here, unlike the double quote in the refused cases.
    app.m_model = "PC ü 'x' >";
    // Two letters, a two-byte ü and 1019 more make 1023 bytes, one less than the length refused
    // for the user id.
    const tarvo::PushLoginInfo login = addDevice(app, "pc\xc3\xbc" + std::string(1019, 'r'));
    m_client->login(app, login, tarvo::PushRegInfo());
    const Event connected = m_handler.waitFor("connection");
    ASSERT_EQ(connected.a, 1) << connected.b << " " << connected.text;
    const auto first = server().connection(1);
    ASSERT_TRUE(first);
    // The server must read back the same bytes, neither cut nor altered.
    EXPECT_EQ(first->resource, login.m_resource);
}

// The rule the login check applies, beside the element tree's byte rule.
TEST(XmlCharText, WellFormedUtf8OfXmlCharacters) {
    // The accepted sequences are the first and last of each encoded length, with a gap for the
    // surrogates. The refused ones lie just outside: E0 9F BF is U+07FF in three bytes, F0 8F BF
    // BF is U+FFFF in four, and F4 90 80 80 would be U+110000. The last two rows put the sequence
    // after 40 plain letters, so a check that looked only at the start would fail them.
    const struct {
        std::string text;
        bool fits;
    } cases[] = {
        {"", true},
        {"plain ascii\t\r\n", true},
        {"\xc2\x80\xdf\xbf", true},                  // U+0080, U+07FF
        {"\xe0\xa0\x80\xed\x9f\xbf", true},          // U+0800, U+D7FF
        {"\xee\x80\x80\xef\xbf\xbd", true},          // U+E000, U+FFFD
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},  // U+10000, U+10FFFF
        {std::string(1, '\0'), false},
        {"\x7f", true},
        {"\x1f", false},
        {"\x80", false},
        {"\xc1\xbf", false},
        {"\xc2", false},
        {"\xc2\x41", false},
        {"\xe0\x9f\xbf", false},
        {"\xed\xa0\x80", false},
        {"\xed\xbf\xbf", false},
        {"\xef\xbf\xbe", false},
        {"\xef\xbf\xbf", false},
        {"\xf0\x8f\xbf\xbf", false},
        {"\xf4\x90\x80\x80", false},
        {"\xf5\x80\x80\x80", false},
        {"\xe2\x82\xac\xe2\x82", false},
        {std::string(40, 'a') + "\xe2\x82\xac" + std::string(40, 'b'), true},
        {std::string(40, 'a') + "\x80" + std::string(40, 'b'), false},
    };
    for (const auto& c : cases) {
        std::string hex;
        // Reading the bytes as unsigned char keeps 0x80 and above positive, so the failure message
        // shows them as two hex digits.
        for (unsigned char b : c.text) hex += xmpp::intToString(b, 16) + " ";
        EXPECT_EQ(xmpp::isXmlCharText(c.text), c.fits) << hex;
    }
}

}  // namespace
