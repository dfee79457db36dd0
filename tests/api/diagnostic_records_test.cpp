// Diagnostic records against the local push service: two clients each write
// lines from every kind of source (a host call, a transfer and its outcome, a
// stream timer, the connection), and each line carries its own client's id
// and its source's level, while the plain sink gets the same texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/io_wait.h"
#include "support/local_service.h"
#include "tarvo/push.h"
#include "tarvo/push_c.h"

namespace {

using testsupport::eventually;
using testsupport::LocalService;
using testsupport::RecordingHandler;

// Provokes warnings and errors in two push clients and compares what two sinks receive: records
// with level, client id and text, and bare text lines. In the C++ test, Sinks stores both streams
// under one mutex, each Peer owns a client whose callback throws once, and the test thread polls
// the stored records. The steps there build on each other: device registration yields the user id
// the server scripts need, and the counts passed to waitFor include events of earlier steps. The C
// test makes the same comparison through free functions and namespace-level vectors.
struct Record {
    int level;
    std::uint64_t client;
    std::string text;
    bool operator<(const Record& o) const {
        return std::tie(level, client, text) < std::tie(o.level, o.client, o.text);
    }
    bool operator==(const Record& o) const {
        return level == o.level && client == o.client && text == o.text;
    }
};

// Lets a failed expectation print the record itself, as in `<< wanted` and `<< r` below.
std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << "{" << r.level << ", " << r.client << ", \"" << r.text << "\"}";
}

// Collects both sinks' lines while it lives (the C++ interface).
class Sinks {
public:
    Sinks() {
        // `this` travels as the context pointer, which is how the static callbacks find the object
        // to fill.
        tarvo::setDiagnosticSink(&Sinks::plain, this);
        tarvo::setDiagnosticRecordSink(&Sinks::record, this);
    }
    ~Sinks() {
        // Both sinks are cleared in the destructor body, while the mutex and vectors they write to
        // still exist.
        tarvo::setDiagnosticRecordSink(nullptr, nullptr);
        tarvo::setDiagnosticSink(nullptr, nullptr);
    }
    // Returns a copy made under the lock, so a caller can walk it while other threads go on adding
    // lines.
    std::vector<Record> records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Matches level, client and text exactly. The lock is taken inside records(), so calling this
    // with m_mutex held would deadlock.
    bool has(const Record& wanted) {
        const std::vector<Record> all = records();
        return std::find(all.begin(), all.end(), wanted) != all.end();
    }

private:
    static void plain(const char* line, std::size_t length, void* context) {
        auto* self = static_cast<Sinks*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // The text is built from pointer and length, so nothing here relies on a terminating zero,
        // and the stored copy does not depend on the sink's buffer.
        self->m_lines.emplace_back(line, length);
    }
    static void record(tarvo::DiagnosticLevel level, std::uint64_t client, const char* line,
                       std::size_t length, void* context) {
        auto* self = static_cast<Sinks*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_records.push_back(Record{level, client, std::string(line, length)});
    }
    std::mutex m_mutex;
    std::vector<Record> m_records;
    std::vector<std::string> m_lines;
};

// Its first onRegisterDevice calls registerApp of `other`, if any (not
// registered yet: a line of that client, written inside this one's
// callback), and then throws (a line of this client).
class Peer : public RecordingHandler {
public:
    explicit Peer(const std::string& device)
        : app(LocalService::app(device)), client(tarvo::createPushClient()), id(tarvo::clientId(client)) {
        client->setHandler(this);
    }
    ~Peer() override {
        // The handler is detached first, so that the client is not left pointing at a Peer that is
        // being destroyed.
        client->setHandler(nullptr);
        tarvo::destroyPushClient(&client);
    }
    void onRegisterDevice(int result, const tarvo::PushError& error,
                          const tarvo::PushLoginInfo& info) override {
        // The event is recorded before anything can throw, because the test waits for it. The
        // thrown exception's line therefore comes later than the event, and the test has to poll
        // for it.
        RecordingHandler::onRegisterDevice(result, error, info);
        if (m_thrown) return;
        // Set before the throw, which leaves the function at once. The second registration, the
        // one with the oversized reply, then returns above and adds no further exception line.
        m_thrown = true;
        if (other) other->registerApp(nullptr);
        throw std::runtime_error(app.m_deviceId + " refused");
    }

    tarvo::PushAppInfo app;
    // Must stay declared before `id`: members are initialised in declaration order, and `id` is
    // read from this client.
    tarvo::PushClient* client;
    const std::uint64_t id;
    tarvo::PushClient* other = nullptr;
    tarvo::PushLoginInfo login;

private:
    bool m_thrown = false;  // I/O thread only
};

TEST(DiagnosticRecords, EachClientsLinesCarryItsIdAndTheirSourcesLevel) {
    // Destruction runs in reverse: the peers go first, while the sinks still collect and the
    // service still exists, then the sinks, then the service.
    LocalService service;
    Sinks sinks;
    Peer a("records-a");
    Peer b("records-b");
    // Only a gets a partner. b's pointer stays null, so b's callback just throws.
    a.other = b.client;
    ASSERT_NE(a.id, 0u);
    ASSERT_NE(b.id, 0u);
    ASSERT_NE(a.id, b.id);
    Peer* const peers[] = {&a, &b};

    // A host call on this thread (a), a transfer's outcome on the I/O
    // thread (both) and a host call made inside a's (b).
    a.client->registerApp(nullptr);
    for (Peer* p : peers) {
        p->client->registerDevice(p->app);
        const testsupport::Event registered = p->waitFor("registerDevice");
        ASSERT_EQ(registered.a, tarvo::Success) << registered.text;
        p->login = registered.login;
    }
    // A stream timer: the login is never answered.
    LocalService::tune([](tarvo::PushSettings& s) { s.m_loginTimeoutMs = 200; });
    emulator::PushScript silent;
    silent.answer = emulator::LoginAnswer::Silence;
    // Scripts are set per user id, which is known only after the registration above.
    for (Peer* p : peers) service.push().setScript(p->login.m_userId, silent);
    for (Peer* p : peers) p->client->login(p->app, p->login, tarvo::PushRegInfo());
    for (Peer* p : peers)
        ASSERT_TRUE(eventually([&] {
            // Waiting for both clients here keeps the silent scripts in place until both deadlines
            // have passed.
            return sinks.has({tarvo::DiagnosticWarning, p->id, "login timed out after 200 ms"});
        }));
    // The connection: a stanza that cannot be read arrives right after the
    // next login.
    LocalService::tune([](tarvo::PushSettings& s) { s.m_loginTimeoutMs = 30000; });
    emulator::PushScript badStanza;
    badStanza.afterLogin = "<message id='bad-seq' seq='x'/>";
    for (Peer* p : peers) service.push().setScript(p->login.m_userId, badStanza);
    for (Peer* p : peers) {
        // The first connection event is the timed-out login. Consuming it before logging in again
        // makes the next one number 2.
        ASSERT_EQ(p->waitFor("connection").b, tarvo::Timeout);
        p->client->login(p->app, p->login, tarvo::PushRegInfo());
    }
    for (Peer* p : peers) ASSERT_EQ(p->waitFor("connection", 2).a, 1);
    // A transfer thread: the registration reply passes the body bound.
    LocalService::tune([](tarvo::PushSettings& s) { s.m_httpBodyLimit = 1024; });
    for (std::size_t i = 0; i < 2; ++i) {
        emulator::RegistrationService::Script longReply;
        // 2048 bytes against the bound of 1024 set above, so the registration ends in BadResponse
        // and the line names 1024.
        longReply.body = std::string(2048, ' ');
        service.registration().script(longReply);
    }
    for (Peer* p : peers) p->client->registerDevice(p->app);
    for (Peer* p : peers) ASSERT_EQ(p->waitFor("registerDevice", 2).a, tarvo::BadResponse);

    const struct {
        const char* source;
        int level;
        // A function of the peer rather than a fixed string, because the exception row contains
        // the device id.
        std::string (*text)(const Peer& p);
    } table[] = {
        {"host call (b's inside a's callback)", tarvo::DiagnosticWarning,
         [](const Peer&) { return std::string("!m_loginInfo.empty()"); }},
        {"host's callback throwing in a transfer outcome", tarvo::DiagnosticError,
         [](const Peer& p) {
             return "exception from the host's callback: " + p.app.m_deviceId + " refused";
         }},
        {"login deadline timer", tarvo::DiagnosticWarning,
         [](const Peer&) { return std::string("login timed out after 200 ms"); }},
        {"stanza read from the connection", tarvo::DiagnosticWarning,
         [](const Peer&) {
             return std::string("dropped a message stanza whose seq, mseq or fseq is not a number");
         }},
        {"registration transfer thread", tarvo::DiagnosticWarning,
         [](const Peer&) { return std::string("registration reply longer than 1024 bytes"); }},
    };
    for (const auto& row : table) {
        for (const Peer* p : peers) {
            SCOPED_TRACE(std::string(row.source) + " of " + p->app.m_deviceId);
            const Record wanted{row.level, p->id, row.text(*p)};
            // Polled, since a line may be written after the event the test has already waited for.
            EXPECT_TRUE(eventually([&] { return sinks.has(wanted); })) << wanted;
            // Never under another id or another level.
            for (const Record& r : sinks.records()) {
                if (r.text != wanted.text) continue;
                // Both clients produce most of these texts word for word, so either id is accepted
                // here; the check above has already required the line under this peer's own id.
                EXPECT_TRUE(r.client == a.id || r.client == b.id) << r;
                EXPECT_EQ(r.level, wanted.level) << r;
            }
        }
    }
    for (const Record& r : sinks.records()) {
        if (r.text.find(" refused") == std::string::npos) continue;
        // These texts name their device, so the id can be checked exactly: "records-a refused"
        // must carry a.id, and a refusal without that name b.id.
        EXPECT_EQ(r.client, r.text.find("records-a") != std::string::npos ? a.id : b.id) << r;
    }
    LocalService::tune(
        [](tarvo::PushSettings& s) { s.m_httpBodyLimit = tarvo::PushSettings().m_httpBodyLimit; });

    // The plain sink got every line, with the same text.
    std::vector<std::string> recorded;
    ASSERT_TRUE(eventually([&] {
        // Refilled on each try, so the vector ends up holding the snapshot whose size matched the
        // plain sink's.
        recorded.clear();
        for (const Record& r : sinks.records()) recorded.push_back(r.text);
        return recorded.size() == sinks.lines().size();
    }));
    std::vector<std::string> plain = sinks.lines();
    // Several threads write lines, so the two sinks may see them in different orders. Sorting
    // ignores order but still counts duplicates.
    std::sort(recorded.begin(), recorded.end());
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(plain, recorded);
}

// The C interface: the record sink beside the plain one, and the handle's id.
std::mutex s_cMutex;
// Shared by the two callbacks below and the test body, all under s_cMutex; the context argument is
// not used.
std::vector<Record> s_cRecords;
std::vector<std::string> s_cLines;
void cRecord(int level, uint64_t client, const char* line, size_t length, void*) {
    std::lock_guard<std::mutex> lock(s_cMutex);
    s_cRecords.push_back(Record{level, client, std::string(line, length)});
}
void cLine(const char* line, size_t length, void*) {
    std::lock_guard<std::mutex> lock(s_cMutex);
    s_cLines.emplace_back(line, length);
}

TEST(DiagnosticRecords, CHandleLinesCarryItsId) {
    {
        // The inner block releases the lock before the calls below, whose lines reach the sinks on
        // this same thread and lock the mutex again.
        std::lock_guard<std::mutex> lock(s_cMutex);
        s_cRecords.clear();
        s_cLines.clear();
    }
    EXPECT_EQ(tarvo_client_id(nullptr), 0u);
    tarvo_client* first = tarvo_client_create();
    tarvo_client* second = tarvo_client_create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::uint64_t firstId = tarvo_client_id(first);
    const std::uint64_t secondId = tarvo_client_id(second);
    EXPECT_NE(firstId, 0u);
    // Stronger than being different: the later client must have the larger id.
    EXPECT_GT(secondId, firstId);
    ASSERT_EQ(tarvo_set_diagnostic_record_sink(&cRecord, nullptr), TARVO_SUCCESS);
    ASSERT_EQ(tarvo_set_diagnostic_sink(&cLine, nullptr), TARVO_SUCCESS);
    // Not logged in: a soft assertion of each client, on this thread.
    EXPECT_EQ(tarvo_client_register_app(second), TARVO_SUCCESS);
    // Called in the opposite order to creation, so the expected list shows call order and not id
    // order.
    EXPECT_EQ(tarvo_client_register_app(first), TARVO_SUCCESS);
    // Both sinks are removed before the clients are destroyed, so lines from destruction cannot
    // enter the counts.
    ASSERT_EQ(tarvo_set_diagnostic_record_sink(nullptr, nullptr), TARVO_SUCCESS);
    ASSERT_EQ(tarvo_set_diagnostic_sink(nullptr, nullptr), TARVO_SUCCESS);
    EXPECT_EQ(tarvo_client_destroy(first), TARVO_SUCCESS);
    EXPECT_EQ(tarvo_client_destroy(second), TARVO_SUCCESS);

    std::lock_guard<std::mutex> lock(s_cMutex);
    const std::string text = "!m_loginInfo.empty()";
    std::vector<Record> asserted;
    std::vector<std::string> plainAsserted;
    for (const Record& r : s_cRecords)
        if (r.text == text) asserted.push_back(r);
    for (const std::string& l : s_cLines)
        if (l == text) plainAsserted.push_back(l);
    // Vector equality also checks order: second's record, then first's.
    EXPECT_EQ(asserted, (std::vector<Record>{{TARVO_DIAGNOSTIC_WARNING, secondId, text},
                                             {TARVO_DIAGNOSTIC_WARNING, firstId, text}}));
    EXPECT_EQ(plainAsserted.size(), 2u);
    // Compares all lines, not just the asserted ones: each sink must have received the same
    // number.
    EXPECT_EQ(s_cLines.size(), s_cRecords.size());
}

}  // namespace
