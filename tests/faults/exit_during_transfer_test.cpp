// A process that ends while a client's resolver request or device
// registration waits on a silent service: the exit ends the transfer and
// finishes cleanly (exit code 0, nothing freed in use under the sanitizers).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/io_wait.h"
#include "support/local_service.h"
#include "support/silent_server.h"
#include "tarvo/push.h"

extern char** environ;

namespace faults {
namespace {

const char* const kChildHost = "TARVO_EXIT_CHILD_HOST";
const char* const kChildKind = "TARVO_EXIT_CHILD_KIND";

// The child: starts the transfer against the silent host, waits until the
// parent has seen it arrive (a byte on standard input) and ends the process
// with the transfer in flight. The client is left to the exit on purpose.
[[noreturn]] void runChild(const std::string& host, bool registration) {
    tarvo::PushSettings settings;
    (registration ? settings.m_registrationHost : settings.m_resolverHost) = host;
    settings.m_httpTimeoutMs = 120000;
    tarvo::setPushSettings(settings);
    tarvo::PushClient* client = tarvo::createPushClient();
    const tarvo::PushAppInfo app = testsupport::LocalService::app();
    if (registration) {
        client->registerDevice(app);
    } else {
        tarvo::PushLoginInfo login;
        login.m_userId = "1000077";
        login.m_token = "token";
        login.m_security = "c2Vzc2lvbi1zZWNyZXQtMTI=";
        login.m_resource = "pcExit";
        client->login(app, login, tarvo::PushRegInfo());
    }
    char byte;
    const bool told = ::read(STDIN_FILENO, &byte, 1) == 1;
    std::exit(told ? 0 : 3);
}

// Runs this test program as the child for `kind`; its exit status, or -1
// when it did not end within the bound.
int runChildProcess(testsupport::SilentServer& silent, const std::string& kind, std::size_t arrivals) {
    int toChild[2];
    if (::pipe(toChild) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildHost) + "=" + silent.host());
    env.push_back(std::string(kChildKind) + "=" + kind);
    // The child leaves its client to the exit; that is no leak to report.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=ProcessExit.*";
    char* argv[] = {&self[0], &filter[0], nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    if (spawned != 0) {
        ::close(toChild[1]);
        return -1;
    }
    // Told to end once its transfer has reached the silent server.
    testsupport::eventually([&] { return silent.accepted() >= arrivals; });
    const char go = 'x';
    const bool told = ::write(toChild[1], &go, 1) == 1;
    ::close(toChild[1]);
    int status = 0;
    const bool ended = testsupport::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    if (!told) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ProcessExit, WithATransferInFlightEndsCleanly) {
    if (const char* host = std::getenv(kChildHost)) {
        runChild(host, std::string(std::getenv(kChildKind)) == "registration");
    }
    testsupport::SilentServer silent;
    std::size_t arrivals = 0;
    for (const char* kind : {"resolver", "registration"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(runChildProcess(silent, kind, ++arrivals), 0);
        EXPECT_EQ(silent.accepted(), arrivals);
    }
}

}  // namespace
}  // namespace faults
