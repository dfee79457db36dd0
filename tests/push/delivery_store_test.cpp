// The delivery store on real files: ids within and beyond the bounds, across
// a reopen and a killed process, a damaged file or journal, a folder that
// cannot be written, two clients.
#include "push/delivery_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/diagnostic_log.h"

namespace {

using tarvo::DeliveryStore;

class StoreFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/tarvo-store-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_folder = folder;
        m_path = m_folder + "/seen.db";
    }
    void TearDown() override { std::system(("chmod -R u+w " + m_folder + "; rm -rf " + m_folder).c_str()); }

    DeliveryStore::Options options(std::int64_t maxIds = 10000, std::int64_t maxAgeS = 604800) {
        DeliveryStore::Options o;
        o.path = m_path;
        o.appId = "app\"'; DROP TABLE x; --";
        o.maxIds = maxIds;
        o.maxAgeS = maxAgeS;
        o.clock = [this] { return m_now; };
        return o;
    }
    std::unique_ptr<DeliveryStore> open(const DeliveryStore::Options& o) {
        std::string error;
        auto store = DeliveryStore::open(o, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // Runs `work` on a store of a child process that is then killed
    // (SIGKILL): no destructor, no commit but those `work` made.
    void killedAfter(const std::function<void(DeliveryStore&)>& work) { killedAfter(options(), work); }
    void killedAfter(const DeliveryStore::Options& o, const std::function<void(DeliveryStore&)>& work) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string error;
            auto store = DeliveryStore::open(o, error);
            if (!store) std::_Exit(2);
            work(*store);
            ::raise(SIGKILL);
            std::_Exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    std::string journal() const { return m_path + "-handled"; }
    std::string bytes(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool movedAside(const std::string& prefix) const {
        for (const auto& entry : std::filesystem::directory_iterator(m_folder))
            if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::string m_folder;
    std::string m_path;
    std::int64_t m_now = 1800000000;
};

struct KillCase {
    const char* name;
    int ids;           // claimed in one batch, 40 bytes each
    bool confirm;      // each handler returned
    bool commit;       // the batch was committed before the kill
    bool otherApp;     // another application's store opens first after it
    bool longAppId;    // an application id longer than a journal names
    bool handledNext;  // the next client knows the ids
};

const KillCase kKillCases[] = {
    {"ClaimedOnly", 3, false, false, false, false, false},
    {"Confirmed", 3, true, false, false, false, true},
    {"ConfirmedAndCommitted", 3, true, true, false, false, true},
    {"MoreThanTheJournalHolds", 3000, true, false, false, false, true},
    {"AnotherApplicationOpensNext", 3, true, false, true, false, true},
    {"ALongApplicationId", 3, true, false, false, true, true},
};

TEST_F(StoreFolder, AKilledClientsConfirmedIdsAreHandledNextTime) {
    for (const KillCase& c : kKillCases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "-wal", "-shm", "-handled"}) std::remove((m_path + suffix).c_str());
        std::vector<std::string> ids;
        for (int i = 0; i < c.ids; ++i) ids.push_back("id-" + std::to_string(i) + std::string(37, 'x'));
        ids.back().resize(40);
        DeliveryStore::Options own = options();
        if (c.longAppId) own.appId = std::string(300, 'L');
        killedAfter(own, [&](DeliveryStore& store) {
            for (const std::string& id : ids) {
                if (!store.claim(id)) std::_Exit(3);
                if (c.confirm) store.confirm(id);
            }
            if (c.commit && !store.commit()) std::_Exit(4);
        });
        if (c.otherApp) {
            DeliveryStore::Options other = options();
            other.appId = "other";
            auto store = open(other);
            ASSERT_TRUE(store);
            EXPECT_FALSE(store->handled(ids.front()));
        }
        auto store = open(own);
        ASSERT_TRUE(store);
        int handled = 0;
        for (const std::string& id : ids) handled += store->handled(id);
        EXPECT_EQ(handled, c.handledNext ? c.ids : 0);
        EXPECT_EQ(store->size(), c.handledNext ? c.ids : 0);
    }
}

struct DamageCase {
    const char* name;
    std::string (*damage)(std::string bytes);
    const char* why;
    bool firstKept;  // the entry before the damage is folded all the same
};

const DamageCase kDamageCases[] = {
    {"Garbage", [](std::string b) { return std::string(b.size(), 'x'); }, "its header is damaged", false},
    {"Torn", [](std::string b) { return b.substr(0, 100); }, "its size is wrong", false},
    {"ASecondEntryDamaged",
     [](std::string b) {
         // The second entry's id (after the header's 288 bytes and the
         // first entry's 32 + 40).
         b[288 + 72 + 32 + 5] ^= 1;
         return b;
     },
     "an entry is damaged", true},
};

TEST_F(StoreFolder, ADamagedJournalIsMovedAsideAndANewOneStarts) {
    for (const DamageCase& c : kDamageCases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -f " + m_folder + "/*").c_str());
        const std::string first(40, 'a'), second(40, 'b');
        killedAfter([&](DeliveryStore& store) {
            for (const std::string& id : {first, second}) {
                store.claim(id);
                store.confirm(id);
            }
        });
        const std::string damaged = c.damage(bytes(journal()));
        std::ofstream(journal(), std::ios::binary | std::ios::trunc) << damaged;
        testsupport::DiagnosticLog log;
        auto store = open(options());
        ASSERT_TRUE(store);
        EXPECT_TRUE(log.containsPrefix("delivery journal " + journal() + " could not be read (" + c.why +
                                       "): moved aside as " + journal() + ".corrupt-"));
        EXPECT_TRUE(movedAside("seen.db-handled.corrupt-"));
        EXPECT_EQ(store->handled(first), c.firstKept);
        // The new journal works.
        store.reset();
        killedAfter([&](DeliveryStore& again) {
            again.claim("after");
            again.confirm("after");
        });
        store = open(options());
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->handled("after"));
    }
}

TEST_F(StoreFolder, IdsWithinTheBoundsAreHandledAndOthersNot) {
    auto store = open(options(3, 100));
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->handled("r1"));
    store->remember("r1");
    EXPECT_TRUE(store->inBatch());
    EXPECT_TRUE(store->handled("r1"));  // seen inside the open batch
    EXPECT_TRUE(store->commit());
    EXPECT_FALSE(store->inBatch());
    EXPECT_TRUE(store->handled("r1"));
    // By count: the oldest go first.
    for (const char* id : {"r2", "r3", "r4"}) {
        ++m_now;
        store->remember(id);
        store->commit();
    }
    EXPECT_EQ(store->size(), 3);
    EXPECT_FALSE(store->handled("r1"));
    EXPECT_TRUE(store->handled("r2"));
    EXPECT_TRUE(store->handled("r4"));
    // By age: an id older than the bound is new again, and pruned.
    m_now += 99;
    EXPECT_TRUE(store->handled("r4"));
    EXPECT_FALSE(store->handled("r2"));
    EXPECT_TRUE(store->handled("r3"));  // exactly at the bound
    store->remember("r5");
    store->commit();
    EXPECT_EQ(store->size(), 3);  // r2 pruned by age
    ++m_now;
    EXPECT_FALSE(store->handled("r3"));
}

TEST_F(StoreFolder, IdsOutliveTheProcessAndTheFileIsTheOwnersOnly) {
    {
        auto store = open(options());
        ASSERT_TRUE(store);
        store->remember("r1");
        store->remember("r2");
    }  // committed by the destructor
    for (const std::string& path : {m_path, journal()}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    auto store = open(options());
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->handled("r1"));
    EXPECT_TRUE(store->handled("r2"));
    // Another application's ids are its own.
    DeliveryStore::Options other = options();
    other.appId = "other";
    store.reset();
    auto second = open(other);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->handled("r1"));
}

TEST_F(StoreFolder, ADamagedFileIsMovedAsideAndANewStoreStarts) {
    std::ofstream(m_path) << std::string(8192, 'x');
    auto store = open(options());
    ASSERT_TRUE(store);
    store->remember("r1");
    EXPECT_TRUE(store->commit());
    EXPECT_TRUE(store->handled("r1"));
    bool aside = false;
    for (const std::string& name : {std::string("ls ") + m_folder + " | grep -q 'seen.db.corrupt-'"})
        aside = std::system(name.c_str()) == 0;
    EXPECT_TRUE(aside);
}

TEST_F(StoreFolder, ASecondClientOnTheSameFileIsRefused) {
    auto first = open(options());
    ASSERT_TRUE(first);
    // The first client's journal holds an id the second must not touch.
    first->claim("r1");
    first->confirm("r1");
    const std::string held = bytes(journal());
    std::string error;
    EXPECT_FALSE(DeliveryStore::open(options(), error));
    EXPECT_NE(error.find("in use by another client"), std::string::npos) << error;
    EXPECT_EQ(bytes(journal()), held);
    first.reset();
    EXPECT_TRUE(DeliveryStore::open(options(), error)) << error;
}

// A batch whose commit fails (here: the write-ahead log may not grow, as on a
// full disk) loses none of the ids its handlers returned from: the next batch
// writes them again.
TEST_F(StoreFolder, IdsOfABatchWhoseCommitFailedGoIntoTheNextBatch) {
    testsupport::DiagnosticLog log;
    auto store = open(options());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->claim("kept-1"));
    store->confirm("kept-1");
    ASSERT_TRUE(store->claim("lost-claim"));  // its handler never returned
    {
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(m_path + "-wal"));
        void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        const bool committed = store->commit();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previous);
        EXPECT_FALSE(committed);
    }
    EXPECT_TRUE(log.containsPart("delivery store: "));
    ASSERT_TRUE(store->claim("kept-2"));
    store->confirm("kept-2");
    EXPECT_TRUE(store->commit());
    store.reset();
    // Nothing of the journal is left to fold: the database itself has them.
    std::remove(journal().c_str());
    store = open(options());
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->handled("kept-1"));
    EXPECT_TRUE(store->handled("kept-2"));
    EXPECT_FALSE(store->handled("lost-claim"));
}

TEST_F(StoreFolder, AFolderThatCannotBeWrittenIsAClearError) {
    if (::geteuid() == 0) {
        // Root writes anywhere: a path below a file cannot be made by anyone.
        std::ofstream(m_folder + "/file") << "x";
        m_path = m_folder + "/file/seen.db";
    } else {
        ::chmod(m_folder.c_str(), 0500);
    }
    std::string error;
    EXPECT_FALSE(DeliveryStore::open(options(), error));
    EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
}

}  // namespace
