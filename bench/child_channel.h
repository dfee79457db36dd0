// A helper process forked from a benchmark before it starts any thread, and
// the line-by-line requests and replies between the two over a pipe pair.
#ifndef TARVO_BENCH_CHILD_CHANNEL_H
#define TARVO_BENCH_CHILD_CHANNEL_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace bench {

// Reads whole lines from a descriptor; a line is returned without its end.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}

    // The next line, or nothing at end of input, on an error or when no line
    // came within `limit` (negative: no limit).
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::milliseconds(-1)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            int wait = -1;
            if (limit.count() >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return std::nullopt;
                wait = static_cast<int>(left.count());
            }
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, wait);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

inline bool writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The parent's end of a forked helper. The helper runs `body(commands,
// replies)` and exits with its result; it is killed when the parent dies, and
// the parent's destructor closes the command pipe (the helper's cue to end)
// and waits for it, killing it after a bound.
class ChildChannel {
public:
    using Body = std::function<int(int commandFd, int replyFd)>;

    explicit ChildChannel(const Body& body) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
            std::perror("bench: pipe");
            std::exit(1);
        }
        // What the parent has buffered must not be written twice.
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid < 0) {
            std::perror("bench: fork");
            std::exit(1);
        }
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            const int rc = body(toChild[0], fromChild[1]);
            std::fflush(nullptr);
            ::_exit(rc);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_commands = toChild[1];
        m_replies.emplace(fromChild[0]);
        m_replyFd = fromChild[0];
    }
    ~ChildChannel() {
        ::close(m_commands);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                ::close(m_replyFd);
                return;
            }
            ::usleep(50000);
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_replyFd);
    }
    ChildChannel(const ChildChannel&) = delete;
    ChildChannel& operator=(const ChildChannel&) = delete;

    // The helper's next line (its first is what it says once ready).
    std::optional<std::string> reply(std::chrono::milliseconds limit) { return m_replies->next(limit); }
    bool send(const std::string& line) { return writeLine(m_commands, line); }
    // Sends one command line and returns the helper's answer to it.
    std::optional<std::string> request(const std::string& line, std::chrono::milliseconds limit) {
        if (!writeLine(m_commands, line)) return std::nullopt;
        return reply(limit);
    }

private:
    pid_t m_pid = -1;
    int m_commands = -1;
    int m_replyFd = -1;
    std::optional<LineReader> m_replies;
};

}  // namespace bench

#endif  // TARVO_BENCH_CHILD_CHANNEL_H
