// Tests of field faults: a private network namespace for the calling test
// process, commands run inside it, and a child process stopped at the end.
#ifndef TARVO_TESTS_SUPPORT_HOST_NAMESPACE_H
#define TARVO_TESTS_SUPPORT_HOST_NAMESPACE_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tarvo::test {

// Moves the calling process into a network namespace of its own, with only
// its loopback link up; as a user other than root, inside a user namespace
// that maps the user to root. Must run before the process starts a thread
// (the I/O service, the host watch). Returns the empty text on success, or
// why the kernel refused, for a skip message.
inline std::string enterPrivateNetwork() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const int flags = uid == 0 ? CLONE_NEWNET : (CLONE_NEWUSER | CLONE_NEWNET);
    if (::unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (uid != 0) {
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (std::system("ip link set lo up") != 0) return "ip link set lo up failed (is iproute2 installed?)";
    return std::string();
}

// Runs a shell command in the current namespace; true when it exits 0.
inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A child process started from an argument list, killed and reaped when the
// object goes. Its output goes to /dev/null.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~ChildProcess() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

}  // namespace tarvo::test

#endif  // TARVO_TESTS_SUPPORT_HOST_NAMESPACE_H
