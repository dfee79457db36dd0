// Test support: real proxies on loopback (tinyproxy for HTTP CONNECT,
// microsocks for SOCKS5), each a child process on a free port of 127.0.0.1
// that the fixture starts, waits for and stops by its pid.
#ifndef TARVO_TESTS_SUPPORT_PROXY_PROCESS_H
#define TARVO_TESTS_SUPPORT_PROXY_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// One proxy process. `outgoing` is the address its connections onward come
// from (127.0.0.2 by default), so that a server on 127.0.0.1 can tell a
// proxied peer from a direct one. With a user, the proxy asks for
// credentials (Basic authentication, or SOCKS5 user and password).
// available() is false, with why() saying so, when the program is missing
// or would not start.
class ProxyProcess {
public:
    enum Kind { Tinyproxy, Microsocks };
    struct Options {
        Kind kind = Tinyproxy;
        std::string user;
        std::string password;
        // Ports a CONNECT may reach (tinyproxy's ConnectPort); empty: any.
        std::vector<std::uint16_t> connectPorts;
        std::string outgoing = "127.0.0.2";
    };

    explicit ProxyProcess(Options options) : m_options(std::move(options)) {
        const char* program = m_options.kind == Tinyproxy ? "/usr/bin/tinyproxy" : "/usr/bin/microsocks";
        if (::access(program, X_OK) != 0) {
            m_why = std::string(program) + " is not installed (scripts/deps.sh installs it)";
            return;
        }
        char pattern[] = "/tmp/tarvo-proxy-XXXXXX";
        if (!::mkdtemp(pattern)) {
            m_why = "no temporary folder";
            return;
        }
        m_dir = pattern;
        // A port found free may be taken before the proxy binds it: a few
        // tries, each with a port of its own.
        for (int attempt = 0; attempt < 3 && m_pid <= 0; ++attempt) start(program);
    }
    ~ProxyProcess() {
        stop();
        std::error_code ignored;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
    }
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    bool available() const { return m_pid > 0; }
    const std::string& why() const { return m_why; }
    std::uint16_t port() const { return m_port; }
    // The proxy's URL with its credentials (a setting's text), or with the
    // credentials given here instead.
    std::string url() const { return urlWith(m_options.user, m_options.password); }
    std::string urlWith(const std::string& user, const std::string& password) const {
        const std::string scheme = m_options.kind == Tinyproxy ? "http://" : "socks5h://";
        const std::string credentials = user.empty() ? std::string() : user + ":" + password + "@";
        return scheme + credentials + "127.0.0.1:" + std::to_string(m_port);
    }
    // What the proxy wrote about itself, for a failure message.
    std::string log() const {
        std::ifstream in(m_dir + "/proxy.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    static std::uint16_t freePort() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return probe.local_endpoint().port();
    }

    std::vector<std::string> arguments(const std::string& program) {
        if (m_options.kind == Microsocks) {
            std::vector<std::string> args{program, "-i", "127.0.0.1", "-p", std::to_string(m_port)};
            if (!m_options.outgoing.empty()) args.insert(args.end(), {"-b", m_options.outgoing});
            if (!m_options.user.empty())
                args.insert(args.end(), {"-u", m_options.user, "-P", m_options.password});
            return args;
        }
        const std::string config = m_dir + "/tinyproxy.conf";
        std::ofstream out(config, std::ios::trunc);
        out << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
            << "LogLevel Info\n";
        if (!m_options.outgoing.empty()) out << "Bind " << m_options.outgoing << "\n";
        if (!m_options.user.empty())
            out << "BasicAuth " << m_options.user << " " << m_options.password << "\n";
        for (std::uint16_t port : m_options.connectPorts) out << "ConnectPort " << port << "\n";
        out.close();
        // -d: in the foreground, a child of this process.
        return {program, "-d", "-c", config};
    }

    void start(const std::string& program) {
        m_port = freePort();
        const std::vector<std::string> args = arguments(program);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string logPath = m_dir + "/proxy.log";
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec. The proxy dies with
            // the test, however the test ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int none = ::open("/dev/null", O_RDONLY);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            if (none >= 0) ::dup2(none, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid < 0) {
            m_why = "fork failed";
            return;
        }
        m_pid = pid;
        // Ready once it accepts a connection; gone if it exited.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                m_why = "the proxy exited at start: " + log();
                return;
            }
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket probe(io);
            boost::system::error_code error;
            probe.connect({boost::asio::ip::make_address("127.0.0.1"), m_port}, error);
            if (!error) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        m_why = "the proxy did not listen within 20 s: " + log();
    }

    Options m_options;
    std::string m_dir;
    std::string m_why;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_PROXY_PROCESS_H
