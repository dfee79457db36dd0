// The ranges of the settings: the C interface refuses a value out of its
// field's range and keeps the field, setPushSettings puts it at the nearest
// end of the range with a diagnostic line; and the edges of the keep-alive
// range give a sane number of pings against the local push service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/diagnostic_log.h"
#include "support/io_wait.h"
#include "support/known_device.h"
#include "support/local_service.h"
#include "tarvo/push_c.h"

namespace {

using testsupport::Event;
using testsupport::LocalService;
using S = tarvo::PushSettings;

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

// The range each integer field documents.
struct Range {
    const char* name;
    std::int32_t S::*int32;
    std::int64_t S::*int64;
    std::int64_t min;
    std::int64_t max;
};

const Range kRanges[] = {
    {"keep_alive_ms", nullptr, &S::m_keepAliveMs, 1, 86400000},
    {"keep_alive_announced", &S::m_keepAliveAnnounced, nullptr, 1, 86400},
    {"reconnect_initial_delay", &S::m_reconnectInitialDelay, nullptr, 1, 86400},
    {"reconnect_max_delay", &S::m_reconnectMaxDelay, nullptr, 1, 86400},
    {"reconnect_unit_ms", nullptr, &S::m_reconnectUnitMs, 1, 60000},
    {"http_timeout_ms", nullptr, &S::m_httpTimeoutMs, 100, 86400000},
    {"registration_attempts", &S::m_registrationAttempts, nullptr, 1, 100},
    {"login_timeout_ms", nullptr, &S::m_loginTimeoutMs, 100, std::int64_t(1) << 40},
    {"http_body_limit", nullptr, &S::m_httpBodyLimit, 1024, std::int64_t(1) << 30},
    {"write_queue_limit", nullptr, &S::m_writeQueueLimit, 65536, std::int64_t(1) << 30},
    {"io_threads", &S::m_ioThreads, nullptr, 1, 64},
};

// The values out of a range that a test tries: just past each end, zero,
// the negative one and the extremes of the member's type.
std::vector<std::int64_t> outside(const Range& r) {
    std::vector<std::int64_t> values = {r.min - 1, r.max + 1, -1, r.int32 ? kMin32 : kMin64,
                                        r.int32 ? kMax32 : kMax64};
    if (r.min > 0) values.push_back(0);
    return values;
}

std::int64_t read(const S& s, const Range& r) { return r.int32 ? s.*r.int32 : s.*r.int64; }
void write(S& s, const Range& r, std::int64_t v) {
    if (r.int32)
        s.*r.int32 = static_cast<std::int32_t>(v);
    else
        s.*r.int64 = v;
}

class SettingsBounds : public ::testing::Test {
protected:
    void TearDown() override { tarvo::setPushSettings(S()); }
};

TEST_F(SettingsBounds, DefaultsAndEndsAreInRange) {
    tarvo_settings* settings = tarvo_settings_create();
    ASSERT_NE(settings, nullptr);
    for (const Range& r : kRanges) {
        SCOPED_TRACE(r.name);
        const std::int64_t defaultValue = read(S(), r);
        EXPECT_GE(defaultValue, r.min);
        EXPECT_LE(defaultValue, r.max);
        for (std::int64_t v : {r.min, r.max, defaultValue}) {
            ASSERT_EQ(tarvo_settings_set_integer(settings, r.name, v), TARVO_SUCCESS) << v;
            std::int64_t back = 0;
            ASSERT_EQ(tarvo_settings_get_integer(settings, r.name, &back), TARVO_SUCCESS);
            EXPECT_EQ(back, v);
        }
    }
    tarvo_settings_destroy(settings);
}

// The C interface refuses every value out of a range and leaves the field as
// it was; nothing is applied.
TEST_F(SettingsBounds, CInterfaceRefusesValuesOutOfRange) {
    tarvo_settings* settings = tarvo_settings_create();
    ASSERT_NE(settings, nullptr);
    for (const Range& r : kRanges) {
        const std::int64_t kept = r.min + (r.max - r.min) / 2;
        ASSERT_EQ(tarvo_settings_set_integer(settings, r.name, kept), TARVO_SUCCESS) << r.name;
        for (std::int64_t v : outside(r)) {
            SCOPED_TRACE(std::string(r.name) + " = " + std::to_string(v));
            EXPECT_EQ(tarvo_settings_set_integer(settings, r.name, v), TARVO_ERROR_INVALID_ARGUMENT);
            std::int64_t back = 0;
            ASSERT_EQ(tarvo_settings_get_integer(settings, r.name, &back), TARVO_SUCCESS);
            EXPECT_EQ(back, kept);
        }
    }
    tarvo_settings_destroy(settings);
}

// setPushSettings cannot refuse: it uses the nearest end of the range and
// says so in one line naming the field and the value used.
TEST_F(SettingsBounds, CxxSettingsAreClampedWithADiagnosticLine) {
    testsupport::DiagnosticLog log;
    for (const Range& r : kRanges) {
        for (std::int64_t v : outside(r)) {
            SCOPED_TRACE(std::string(r.name) + " = " + std::to_string(v));
            S s;
            write(s, r, v);
            const std::int64_t stored = read(s, r);  // as the member's type holds it
            const std::int64_t expected = stored < r.min ? r.min : r.max;
            const std::size_t before = log.size();
            tarvo::setPushSettings(s);
            EXPECT_EQ(read(tarvo::pushSettings(), r), expected);
            const std::vector<std::string> lines = log.since(before);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "setting " + std::string(r.name) + ": " + std::to_string(stored) +
                                    " is out of range " + std::to_string(r.min) + ".." +
                                    std::to_string(r.max) + ", " + std::to_string(expected) + " is used");
        }
    }
    // Values in range pass silently and unchanged.
    const std::size_t before = log.size();
    S s;
    for (const Range& r : kRanges) write(s, r, r.max);
    tarvo::setPushSettings(s);
    for (const Range& r : kRanges) EXPECT_EQ(read(tarvo::pushSettings(), r), r.max) << r.name;
    EXPECT_EQ(log.size(), before);
}

// Texts that plainly cannot work: an action IV of another length than 16
// bytes (every action would be sent empty), a port that is empty or a number
// outside 1..65535. A service name is a port too.
TEST_F(SettingsBounds, TextsThatCannotWorkAreRefused) {
    const struct {
        const char* field;
        std::string value;
        bool fits;
    } cases[] = {
        {"action_iv", std::string(16, '\0'), true},
        {"action_iv", std::string(15, 'x'), false},
        {"action_iv", std::string(17, 'x'), false},
        {"action_iv", "", false},
        {"push_server_port", "1", true},
        {"push_server_port", "65535", true},
        {"push_server_port", "xmpp-client", true},
        {"push_server_port", "", false},
        {"push_server_port", "0", false},
        {"push_server_port", "65536", false},
        {"push_server_port", "99999999999999999999", false},
    };
    testsupport::DiagnosticLog log;
    tarvo_settings* settings = tarvo_settings_create();
    ASSERT_NE(settings, nullptr);
    const std::string kept = "5333";
    const std::string keptIv = "0123456789abcdef";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = '" + c.value + "'");
        const std::string field = c.field;
        const std::string before = field == "action_iv" ? keptIv : kept;
        ASSERT_EQ(tarvo_settings_set_text(settings, c.field, tarvo_string{before.data(), before.size()}),
                  TARVO_SUCCESS);
        EXPECT_EQ(tarvo_settings_set_text(settings, c.field, tarvo_string{c.value.data(), c.value.size()}),
                  c.fits ? TARVO_SUCCESS : TARVO_ERROR_INVALID_ARGUMENT);
        char* out = nullptr;
        size_t length = 0;
        ASSERT_EQ(tarvo_settings_get_text(settings, c.field, &out, &length), TARVO_SUCCESS);
        EXPECT_EQ(std::string(out, length), c.fits ? c.value : before);
        tarvo_free(out);

        // The C++ path keeps the built-in value instead, and says so.
        S s;
        std::string& member = field == "action_iv" ? s.m_actionIv : s.m_pushServerPort;
        const std::string builtIn = member;
        member = c.value;
        const std::size_t lines = log.size();
        tarvo::setPushSettings(s);
        const S applied = tarvo::pushSettings();
        EXPECT_EQ(field == "action_iv" ? applied.m_actionIv : applied.m_pushServerPort,
                  c.fits ? c.value : builtIn);
        EXPECT_EQ(log.size(), lines + (c.fits ? 0 : 1));
        if (!c.fits) {
            EXPECT_TRUE(log.containsPrefix("setting " + field + ": ", lines));
        }
    }
    tarvo_settings_destroy(settings);
}

// A device of the local push service and the login records that go with it.
tarvo::PushLoginInfo addDevice(LocalService& service, const std::string& user,
                               const tarvo::PushAppInfo& app) {
    return pushtest::addKnownDevice(service, user, app, "pcEdge01", "a2VlcC1hbGl2ZS1lZGdlcw==");
}

// The keep-alive at the ends of its range, set through the C++ path from
// values past them, against the local push service.
class KeepAliveEdges : public ::testing::Test {
protected:
    void SetUp() override {
        m_login = addDevice(m_service, "1000091", m_app);
        m_client = tarvo::createPushClient();
        m_client->setHandler(&m_handler);
    }
    void TearDown() override {
        m_client->setHandler(nullptr);
        tarvo::destroyPushClient(&m_client);
        EXPECT_TRUE(testsupport::drainIo());
    }

    // Logs in, lets `whileUp` run, logs out and returns the pings the server
    // counted on the stream once the connection is closed (nothing the client
    // writes can be counted after that; with pongs unread the close may come
    // as a reset before the closing tag).
    int pingsOfOneStream(const std::function<void()>& whileUp) {
        m_client->login(m_app, m_login, tarvo::PushRegInfo());
        const Event connected = m_handler.waitFor("connection");
        EXPECT_EQ(connected.a, 1) << connected.b << " " << connected.text;
        whileUp();
        m_client->logout();
        EXPECT_TRUE(m_service.push().waitFor(
            [&] {
                auto r = m_service.push().connection(1);
                return r && r->closed;
            },
            testsupport::kPatience));
        auto record = m_service.push().connection(1);
        return record ? record->pings : -1;
    }

    LocalService m_service;
    const tarvo::PushAppInfo m_app = LocalService::app();
    testsupport::RecordingHandler m_handler;
    tarvo::PushClient* m_client = nullptr;
    tarvo::PushLoginInfo m_login;
};

// The largest value of the member is a day between pings: none is sent while
// a second device logs in (many turns of the I/O loop and of the server's).
TEST_F(KeepAliveEdges, LargestValueSendsNoPingSoon) {
    LocalService::tune([](S& s) { s.m_keepAliveMs = kMax64; });
    ASSERT_EQ(tarvo::pushSettings().m_keepAliveMs, 86400000);
    const int pings = pingsOfOneStream([&] {
        const tarvo::PushAppInfo app = LocalService::app("probe-device");
        const tarvo::PushLoginInfo login = addDevice(m_service, "1000092", app);
        testsupport::RecordingHandler handler;
        tarvo::PushClient* probe = tarvo::createPushClient();
        probe->setHandler(&handler);
        probe->login(app, login, tarvo::PushRegInfo());
        EXPECT_EQ(handler.waitFor("connection").a, 1);
        probe->setHandler(nullptr);
        tarvo::destroyPushClient(&probe);
    });
    EXPECT_EQ(pings, 0);
}

class KeepAliveFloor : public KeepAliveEdges, public ::testing::WithParamInterface<std::int64_t> {};

// Zero and negative values become one millisecond: pings flow, and never
// more than one per millisecond of the stream's life (a count bound: a slow
// machine only sends fewer).
TEST_P(KeepAliveFloor, PingsAtMostOncePerMillisecond) {
    LocalService::tune([](S& s) { s.m_keepAliveMs = GetParam(); });
    ASSERT_EQ(tarvo::pushSettings().m_keepAliveMs, 1);
    const auto start = std::chrono::steady_clock::now();
    const int pings = pingsOfOneStream([&] {
        EXPECT_TRUE(m_service.push().waitFor(
            [&] {
                auto r = m_service.push().connection(1);
                return r && r->pings >= 20;
            },
            testsupport::kPatience));
    });
    const auto lived =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_GE(pings, 20);
    EXPECT_LE(pings, lived + 1);
}

INSTANTIATE_TEST_SUITE_P(PastTheFloor, KeepAliveFloor, ::testing::Values(0, -1, kMin64));

}  // namespace
