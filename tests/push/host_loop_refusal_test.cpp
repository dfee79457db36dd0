// A switch to the host's loop refused for want of a descriptor: its lines
// reach the diagnostic sink with no lock of the client held, so a sink that
// calls the client (here setHandler) goes on instead of waiting for itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/io_wait.h"
#include "tarvo/push.h"

namespace {

// Takes every descriptor the process may still open (under a lowered soft
// limit) until released.
class DescriptorHog {
public:
    DescriptorHog() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 1024);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            m_fds.push_back(fd);
        }
    }
    ~DescriptorHog() {
        for (int fd : m_fds) ::close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_fds;
};

// Calls setHandler of `client` from inside the sink, once per line that
// tells of the missing descriptor.
struct CallingSink {
    tarvo::PushClient* client = nullptr;
    std::atomic<int> lines{0};

    static void sink(const char* line, std::size_t length, void* context) {
        auto* self = static_cast<CallingSink*>(context);
        if (std::string(line, length).find("no descriptor for the host's loop") == std::string::npos) return;
        self->client->setHandler(nullptr);
        ++self->lines;
    }
};

TEST(HostLoopRefusal, SinkMayCallTheClientWhileNoDescriptorIsLeft) {
    // The same calls once while descriptors are free: a build with the
    // sanitizers checks each dynamic type once, and that check needs a
    // descriptor of its own.
    tarvo::PushClient* warm = tarvo::createPushClient();
    EXPECT_GE(tarvo::pushControl(warm)->useHostLoop(), 0);
    warm->setHandler(nullptr);
    EXPECT_TRUE(tarvo::destroyPushClientAndWait(&warm));

    tarvo::PushClient* client = tarvo::createPushClient();
    CallingSink calling;
    calling.client = client;
    tarvo::setDiagnosticSink(&CallingSink::sink, &calling);
    // Started while descriptors are free, it calls once they are all taken
    // and ends once they are free again; atomics signal both ways (no virtual
    // call of the test runs while none is free).
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<bool> end{false};
    std::atomic<int> answer{0};
    std::thread host([&] {
        ready = true;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        answer = tarvo::pushControl(client)->useHostLoop();
        done = true;
        while (!end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(testsupport::eventually([&] { return ready.load(); }));
    bool returned;
    {
        const DescriptorHog hog;
        go = true;
        returned = testsupport::eventually([&] { return done.load(); });
    }
    tarvo::setDiagnosticSink(nullptr, nullptr);
    if (!returned) {
        // The thread waits for a lock it holds itself: it and the client are
        // left as they are, so that the test ends.
        host.detach();
        FAIL() << "useHostLoop did not return: the sink ran under a lock that setHandler takes";
    }
    end = true;
    host.join();
    EXPECT_EQ(answer.load(), -1);
    EXPECT_GE(calling.lines.load(), 1);
    EXPECT_TRUE(tarvo::destroyPushClientAndWait(&client));
}

}  // namespace
