// Stanza identifiers and random texts.
#include "util/ids.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks random texts and stanza identifiers through their public calls. A random text has the
// requested length and holds only ASCII letters and digits, and an identifier is a generator's
// five-character prefix, a dash and a counter starting at 1. The alphabet check serves both kinds
// of case and accepts an empty string, so its callers assert the size first.
bool inAlphabet(const std::string& s) {
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

TEST(RandomString, LengthAndAlphabet) {
    EXPECT_EQ(tarvo::randomString(0), "");
    const std::string s = tarvo::randomString(4000);
    ASSERT_EQ(s.size(), 4000u);
    EXPECT_TRUE(inAlphabet(s));
    // All three classes appear in a long draw.
    EXPECT_NE(s.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_NE(s.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_NE(s.find_first_of("0123456789"), std::string::npos);
}

// Two calls within the same second give different texts (no reseeding with
// the time).
TEST(RandomString, SuccessiveCallsDiffer) { EXPECT_NE(tarvo::randomString(32), tarvo::randomString(32)); }

// The C library's generator belongs to the host: drawing a random text must
// neither reseed it nor consume from it.
TEST(RandomString, LeavesCLibraryGeneratorAlone) {
    std::srand(12345);
    // Braced initializers are evaluated left to right, so the array holds the values in the order
    // drawn.
    const int expected[3] = {std::rand(), std::rand(), std::rand()};
    // The same seed replays the sequence. If the text drawn next took one value from it, `second`
    // would equal expected[2] instead of expected[1].
    std::srand(12345);
    const int first = std::rand();
    (void)tarvo::randomString(64);
    const int second = std::rand();
    (void)tarvo::randomString(64);
    const int third = std::rand();
    EXPECT_EQ(first, expected[0]);
    EXPECT_EQ(second, expected[1]);
    EXPECT_EQ(third, expected[2]);
}

TEST(IdGenerator, PrefixAndCounter) {
    tarvo::IdGenerator g;
    const std::string prefix = g.prefix();
    ASSERT_EQ(prefix.size(), 5u);
    EXPECT_TRUE(inAlphabet(prefix));
    EXPECT_EQ(g.next(), prefix + "-1");
    EXPECT_EQ(g.next(), prefix + "-2");
    EXPECT_EQ(g.next(), prefix + "-3");
}

TEST(IdGenerator, GeneratorsOfTheSameSecondHaveDifferentPrefixes) {
    std::set<std::string> prefixes;
    // A set drops duplicates, so the size is 8 only when no two prefixes match.
    for (int i = 0; i < 8; ++i) prefixes.insert(tarvo::IdGenerator().prefix());
    EXPECT_EQ(prefixes.size(), 8u);
}

TEST(IdGenerator, ConcurrentCallersGetDistinctIds) {
    tarvo::IdGenerator g;
    constexpr int kThreads = 4, kEach = 2000;
    // Sized before the threads start, so each thread appends to its own inner vector without a
    // lock.
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(g.next());
            (void)tarvo::randomString(8);
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& v : got) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    // 4 * 2000 calls must end at number 8000, so the counter neither loses nor repeats a step
    // under contention.
    EXPECT_EQ(all.count(g.prefix() + "-" + std::to_string(kThreads * kEach)), 1u);
}

}  // namespace
