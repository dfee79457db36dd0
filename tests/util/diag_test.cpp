// The diagnostics plumbing: levels of the line sources, the client scope of a
// thread, and the plain and record sinks side by side.
#include "util/diag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarvo/push.h"

namespace {

struct Record {
    int level;
    std::uint64_t client;
    std::string text;
    bool operator==(const Record& o) const {
        return level == o.level && client == o.client && text == o.text;
    }
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << "{" << r.level << ", " << r.client << ", \"" << r.text << "\"}";
}

// Both sinks installed for the life of the object, each collecting its lines.
class BothSinks {
public:
    BothSinks() {
        tarvo::setDiagnosticSink(&BothSinks::plain, this);
        tarvo::setDiagnosticRecordSink(&BothSinks::record, this);
    }
    ~BothSinks() {
        tarvo::setDiagnosticRecordSink(nullptr, nullptr);
        tarvo::setDiagnosticSink(nullptr, nullptr);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::vector<Record> records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    static void plain(const char* line, std::size_t length, void* context) {
        auto* self = static_cast<BothSinks*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(line, length);
    }
    static void record(tarvo::DiagnosticLevel level, std::uint64_t client, const char* line,
                       std::size_t length, void* context) {
        auto* self = static_cast<BothSinks*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_records.push_back(Record{level, client, std::string(line, length)});
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<Record> m_records;
};

TEST(Diag, EachSourceWritesItsLevelAndTheClientOfItsScope) {
    const struct {
        const char* what;
        std::uint64_t scope;  // 0: no scope open
        void (*write)();
        Record expected;
    } cases[] = {
        {"plain line, no scope", 0, [] { tarvo::diag("plain"); }, {tarvo::DiagnosticWarning, 0, "plain"}},
        {"plain line", 7, [] { tarvo::diag("plain"); }, {tarvo::DiagnosticWarning, 7, "plain"}},
        {"named level",
         7,
         [] { tarvo::diag(tarvo::DiagLevel::Info, "info"); },
         {tarvo::DiagnosticInfo, 7, "info"}},
        {"soft assertion",
         8,
         [] { tarvo::softAssert(false, "!m_x"); },
         {tarvo::DiagnosticWarning, 8, "!m_x"}},
        {"guarded exception",
         9,
         [] { tarvo::guarded("login", [] { throw std::runtime_error("broken"); }); },
         {tarvo::DiagnosticError, 9, "login: broken"}},
        {"guarded other throw",
         9,
         [] { tarvo::guarded("login", [] { throw 3; }); },
         {tarvo::DiagnosticError, 9, "login"}},
        {"fixed text", 10, [] { tarvo::diag(tarvo::kDiagFalse); }, {tarvo::DiagnosticWarning, 10, "false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BothSinks sinks;
        if (c.scope != 0) {
            const tarvo::DiagClientScope scope(c.scope);
            c.write();
        } else {
            c.write();
        }
        EXPECT_EQ(sinks.records(), std::vector<Record>{c.expected});
        EXPECT_EQ(sinks.lines(), std::vector<std::string>{c.expected.text});
    }
}

TEST(Diag, ScopesNestAndStayOnTheirThread) {
    BothSinks sinks;
    {
        const tarvo::DiagClientScope outer(3);
        {
            const tarvo::DiagClientScope inner(4);
            tarvo::diag("inner");
        }
        tarvo::diag("outer");
        std::thread([] { tarvo::diag("other thread"); }).join();
    }
    tarvo::diag("after");
    EXPECT_EQ(tarvo::currentDiagClient(), 0u);
    const std::vector<Record> expected = {{tarvo::DiagnosticWarning, 4, "inner"},
                                          {tarvo::DiagnosticWarning, 3, "outer"},
                                          {tarvo::DiagnosticWarning, 0, "other thread"},
                                          {tarvo::DiagnosticWarning, 0, "after"}};
    EXPECT_EQ(sinks.records(), expected);
    EXPECT_EQ(sinks.lines(), (std::vector<std::string>{"inner", "outer", "other thread", "after"}));
}

// A record sink alone takes the lines away from standard error, and removing
// it leaves the plain sink (here: also removed) as it was.
std::vector<std::string>* s_plain = nullptr;
std::vector<Record>* s_records = nullptr;
void plainOnly(const char* line, std::size_t length, void*) { s_plain->emplace_back(line, length); }
void recordOnly(tarvo::DiagnosticLevel level, std::uint64_t client, const char* line, std::size_t length,
                void*) {
    s_records->push_back(Record{level, client, std::string(line, length)});
}

TEST(Diag, EitherSinkAloneGetsEveryLine) {
    std::vector<std::string> plain;
    std::vector<Record> records;
    s_plain = &plain;
    s_records = &records;
    tarvo::setDiagnosticRecordSink(&recordOnly, nullptr);
    tarvo::diag("to the records");
    tarvo::setDiagnosticRecordSink(nullptr, nullptr);
    tarvo::setDiagnosticSink(&plainOnly, nullptr);
    tarvo::diag("to the plain one");
    tarvo::setDiagnosticSink(nullptr, nullptr);
    EXPECT_EQ(records, (std::vector<Record>{{tarvo::DiagnosticWarning, 0, "to the records"}}));
    EXPECT_EQ(plain, std::vector<std::string>{"to the plain one"});
}

// Threads in scopes of their own write at once: each record carries its
// thread's client, and the plain sink gets every line too.
TEST(Diag, ConcurrentScopesKeepTheirClients) {
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    BothSinks sinks;
    std::vector<std::thread> threads;
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([t] {
            const tarvo::DiagClientScope scope(static_cast<std::uint64_t>(t));
            for (int i = 0; i < kLines; ++i) tarvo::diag("line of " + std::to_string(t));
        });
    }
    for (std::thread& t : threads) t.join();
    int counted = 0;
    for (const Record& r : sinks.records()) {
        EXPECT_EQ(r.text, "line of " + std::to_string(r.client));
        EXPECT_EQ(r.level, tarvo::DiagnosticWarning);
        ++counted;
    }
    EXPECT_EQ(counted, kThreads * kLines);
    EXPECT_EQ(sinks.lines().size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(Diag, ClientIdsCountUpFromOne) {
    const std::uint64_t first = tarvo::newClientId();
    EXPECT_GE(first, 1u);
    EXPECT_EQ(tarvo::newClientId(), first + 1);
    EXPECT_EQ(tarvo::clientId(nullptr), 0u);
}

}  // namespace
