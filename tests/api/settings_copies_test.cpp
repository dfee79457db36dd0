// The settings each thread reads: a change reaches a thread that read the
// settings before it at its next read, and readers racing with changes see
// each value whole and never an older one after a newer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/settings.h"
#include "tarvo/push.h"

namespace {

class SettingsCopies : public ::testing::Test {
protected:
    void SetUp() override { m_saved = tarvo::pushSettings(); }
    void TearDown() override { tarvo::setPushSettings(m_saved); }

    static void setDomain(const std::string& domain) {
        tarvo::PushSettings s = tarvo::pushSettings();
        s.m_serviceDomain = domain;
        tarvo::setPushSettings(s);
    }

private:
    tarvo::PushSettings m_saved;
};

TEST_F(SettingsCopies, ChangeReachesAThreadThatReadBefore) {
    std::promise<std::string> first;
    std::promise<void> changed;
    std::promise<std::string> second;
    setDomain("first.invalid");
    std::thread reader([&] {
        first.set_value(tarvo::currentSettings()->m_serviceDomain);
        changed.get_future().wait();
        second.set_value(tarvo::currentSettings()->m_serviceDomain);
    });
    EXPECT_EQ(first.get_future().get(), "first.invalid");
    setDomain("second.invalid");
    changed.set_value();
    EXPECT_EQ(second.get_future().get(), "second.invalid");
    reader.join();
    // A snapshot taken before a change keeps its values.
    const auto kept = tarvo::currentSettings();
    setDomain("third.invalid");
    EXPECT_EQ(kept->m_serviceDomain, "second.invalid");
    EXPECT_EQ(tarvo::currentSettings()->m_serviceDomain, "third.invalid");
}

TEST_F(SettingsCopies, ConcurrentReadersSeeEachChangeInOrder) {
    constexpr int kChanges = 200;
    constexpr int kReaders = 3;
    setDomain("d0.invalid");
    std::atomic<bool> done{false};
    std::vector<std::future<bool>> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.push_back(std::async(std::launch::async, [&] {
            int last = 0;
            bool ordered = true;
            for (;;) {
                const bool ending = done.load();
                const std::string domain = tarvo::currentSettings()->m_serviceDomain;
                // "d<number>.invalid": the numbers only grow.
                const int number = std::stoi(domain.substr(1));
                if (number < last) ordered = false;
                last = number;
                if (ending) return ordered && number == kChanges;
            }
        }));
    }
    for (int i = 1; i <= kChanges; ++i) setDomain("d" + std::to_string(i) + ".invalid");
    done = true;
    for (auto& reader : readers) EXPECT_TRUE(reader.get());
}

}  // namespace
