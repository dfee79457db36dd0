// The host watch against the real kernel and a real bus: route and address
// events in a private network namespace, path checks, logind's sleep signal
// played on a private bus, and the clock check through its seam.
#include "net/host_watch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/host_namespace.h"

namespace {

using xmpp::HostChange;
using xmpp::HostWatch;

// A context of the test's own that the watch posts to, and what it heard.
class Listener {
public:
    Listener() : m_work(m_io.get_executor()), m_thread([this] { m_io.run(); }) {
        m_subscription = HostWatch::subscribe(m_io, [this](HostChange change) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_changes.push_back(change);
            m_changed.notify_all();
        });
    }
    ~Listener() {
        m_subscription.reset();
        m_work.reset();
        m_io.stop();
        m_thread.join();
    }

    // Waits for the next change of `kind`, dropping others; false after `bound`.
    bool next(HostChange kind, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            while (!m_changes.empty()) {
                const HostChange change = m_changes.front();
                m_changes.pop_front();
                if (change == kind) return true;
            }
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && m_changes.empty())
                return false;
        }
    }

    void forget() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changes.clear();
    }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<HostChange> m_changes;
    std::shared_ptr<HostWatch::Subscription> m_subscription;
};

boost::asio::ip::tcp::endpoint endpoint(const char* address, unsigned short port) {
    return {boost::asio::ip::make_address(address), port};
}

// Route sockets of this process that listen to a group: the watch's source.
int routeListeners() {
    std::set<std::string> ours;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return -1;
    while (dirent* entry = ::readdir(fds)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::strncmp(target, "socket:[", 8) == 0)
            ours.insert(std::string(target + 8, target + n - 1));
    }
    ::closedir(fds);
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line);  // the heading
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sk, family, port, groups, rmem, wmem, dump, locks, drops, inode;
        fields >> sk >> family >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode;
        if (family == "0" && groups != "00000000" && ours.count(inode)) ++count;
    }
    return count;
}

// A change made right after subscribing must be heard, so the sources are
// open by the time the first subscription returns.
TEST(HostWatch, TheFirstSubscriptionReturnsWithTheNetworkSourceOpen) {
    ASSERT_EQ(routeListeners(), 0);
    Listener listener;
    EXPECT_EQ(routeListeners(), 1);
}

TEST(HostWatch, AddressesAndRoutesComeAndGoInAPrivateNetwork) {
    const std::string refused = tarvo::test::enterPrivateNetwork();
    if (!refused.empty()) GTEST_SKIP() << "no private network namespace here: " << refused;
    Listener listener;
    const auto server = endpoint("192.0.2.1", 5222);
    const auto local = boost::asio::ip::make_address("192.0.2.1");

    // Nothing but loopback: no route, no such address.
    xmpp::PathCheck check = xmpp::checkPath(server, &local);
    EXPECT_FALSE(check.route);
    EXPECT_FALSE(check.localAddress);
    EXPECT_TRUE(xmpp::checkPath(endpoint("127.0.0.1", 5222)).route);

    ASSERT_TRUE(tarvo::test::run("ip addr add 192.0.2.1/24 dev lo"));
    ASSERT_TRUE(listener.next(HostChange::Network));
    check = xmpp::checkPath(server, &local);
    EXPECT_TRUE(check.route);
    EXPECT_TRUE(check.localAddress);

    // A default route makes a far address reachable; without it, not.
    const auto far = endpoint("198.51.100.7", 5222);
    EXPECT_FALSE(xmpp::checkPath(far).route);
    listener.forget();
    ASSERT_TRUE(tarvo::test::run("ip route add default dev lo"));
    ASSERT_TRUE(listener.next(HostChange::Network));
    EXPECT_TRUE(xmpp::checkPath(far).route);
    EXPECT_TRUE(xmpp::checkPath(far, &local).route);
    listener.forget();
    ASSERT_TRUE(tarvo::test::run("ip route del default dev lo"));
    ASSERT_TRUE(listener.next(HostChange::Network));
    EXPECT_FALSE(xmpp::checkPath(far).route);

    listener.forget();
    ASSERT_TRUE(tarvo::test::run("ip addr del 192.0.2.1/24 dev lo"));
    ASSERT_TRUE(listener.next(HostChange::Network));
    check = xmpp::checkPath(server, &local);
    EXPECT_FALSE(check.localAddress);
    EXPECT_FALSE(check.route);
}

TEST(HostWatch, IPv6PathsAreCheckedToo) {
    const std::string refused = tarvo::test::enterPrivateNetwork();
    if (!refused.empty()) GTEST_SKIP() << "no private network namespace here: " << refused;
    const auto loopback = boost::asio::ip::make_address("::1");
    const xmpp::PathCheck check = xmpp::checkPath(endpoint("::1", 5222), &loopback);
    EXPECT_TRUE(check.route);
    EXPECT_TRUE(check.localAddress);
    EXPECT_FALSE(xmpp::checkPath(endpoint("2001:db8::1", 5222)).route);
}

// The clock seam: a test moves the boot-time clock on as a sleep would.
std::atomic<std::int64_t> s_sleptNs{0};

xmpp::ClockReading fakeClocks() {
    xmpp::ClockReading reading;
    reading.monotonicNs = 1000000000;
    reading.boottimeNs = reading.monotonicNs + s_sleptNs.load();
    return reading;
}

TEST(HostWatch, AJumpBetweenTheClocksIsAResume) {
    HostWatch::setClockSource(&fakeClocks);
    Listener listener;
    HostWatch::checkClocksNow();
    s_sleptNs += std::int64_t(60) * 1000000000;  // a minute asleep
    HostWatch::checkClocksNow();
    EXPECT_TRUE(listener.next(HostChange::Resume));
    HostWatch::setClockSource(nullptr);
}

TEST(HostWatch, OneResumePerWindow) {
    struct Case {
        std::int64_t atMs;
        bool admitted;
    };
    // Boot-time instants of resume reports against a 10 s window.
    const Case cases[] = {{1000, true},  {1500, false},  {10999, false}, {11000, true},
                          {30000, true}, {30001, false}, {5000, true}};
    xmpp::ResumeFilter filter(10000);
    for (const Case& c : cases) EXPECT_EQ(filter.admit(c.atMs), c.admitted) << "at " << c.atMs;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(HostWatch, LogindWakeUpSignalIsAResume) {
    const char* python = "/usr/bin/python3";
    if (!exists("/usr/bin/dbus-daemon") ||
        !tarvo::test::run(std::string(python) + " -c 'import dbusmock' 2>/dev/null"))
        GTEST_SKIP() << "dbus-daemon or python3-dbusmock missing (scripts/deps.sh installs them)";
    char folder[] = "/tmp/tarvo-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string socket = std::string(folder) + "/system_bus_socket";
    const std::string address = "unix:path=" + socket;
    // The watch reads the address when it starts, which is after this.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    {
        tarvo::test::ChildProcess bus({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                                       "--address=" + address, "--nofork", "--nopidfile"});
        for (int i = 0; i < 200 && !exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(exists(socket));
        tarvo::test::ChildProcess logind({python, "-m", "dbusmock", "--system", "--template", "logind"});
        const std::string emit =
            std::string(python) +
            " -c \"import dbus; o = dbus.SystemBus().get_object('org.freedesktop.login1', "
            "'/org/freedesktop/login1'); o.EmitSignal('org.freedesktop.login1.Manager', 'PrepareForSleep', "
            "'b', [False], dbus_interface='org.freedesktop.DBus.Mock')\" 2>/dev/null";
        Listener listener;
        // The watch's match is installed asynchronously and the mock needs a
        // moment to own its name: the signal is sent until it is heard.
        bool heard = false;
        for (int i = 0; i < 40 && !heard; ++i) {
            tarvo::test::run(emit);
            heard = listener.next(HostChange::Resume, std::chrono::milliseconds(500));
        }
        EXPECT_TRUE(heard);
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    tarvo::test::run(std::string("rm -rf ") + folder);
}

}  // namespace
