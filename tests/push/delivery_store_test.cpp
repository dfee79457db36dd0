// The delivery store on real files: ids within and beyond the bounds, across
// a reopen, a damaged file, a folder that cannot be written, two clients.
#include "push/delivery_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

    std::string m_folder;
    std::string m_path;
    std::int64_t m_now = 1800000000;
};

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
    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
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
    std::string error;
    EXPECT_FALSE(DeliveryStore::open(options(), error));
    EXPECT_NE(error.find("in use by another client"), std::string::npos) << error;
    first.reset();
    EXPECT_TRUE(DeliveryStore::open(options(), error)) << error;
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
