// Proxy texts, the bypass list, and both handshakes byte by byte, including
// the answers of a proxy that refuses, lies or talks without end.
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using xmpp::ProxyConfig;
using xmpp::ProxyHandshake;
using Step = ProxyHandshake::Step;

TEST(Proxy, TextsAreReadOrRefusedWithoutShowingCredentials) {
    struct Case {
        const char* text;
        bool ok;
        ProxyConfig::Kind kind;
        const char* host;
        const char* port;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"", true, ProxyConfig::None, "", "", "", ""},
        {"http://proxy.test:3128", true, ProxyConfig::HttpConnect, "proxy.test", "3128", "", ""},
        {"http://al%40ice:p%3Ass@127.0.0.1:8080/", true, ProxyConfig::HttpConnect, "127.0.0.1", "8080",
         "al@ice", "p:ss"},
        {"socks5h://[::1]:1080", true, ProxyConfig::Socks5, "::1", "1080", "", ""},
        {"SOCKS5://u:p@h:1", true, ProxyConfig::Socks5, "h", "1", "u", "p"},
        {"ftp://h:1", false, ProxyConfig::None, "", "", "", ""},
        {"http://h", false, ProxyConfig::None, "", "", "", ""},
        {"http://secret:word@h:99999", false, ProxyConfig::None, "", "", "", ""},
        {"http://[::1:80", false, ProxyConfig::None, "", "", "", ""},
        {"h:80", false, ProxyConfig::None, "", "", "", ""},
    };
    for (const Case& c : cases) {
        ProxyConfig proxy;
        std::string error;
        EXPECT_EQ(xmpp::parseProxy(c.text, proxy, error), c.ok) << c.text;
        EXPECT_EQ(proxy.kind, c.kind) << c.text;
        EXPECT_EQ(proxy.host, c.host) << c.text;
        EXPECT_EQ(proxy.port, c.port) << c.text;
        EXPECT_EQ(proxy.user, c.user) << c.text;
        EXPECT_EQ(proxy.password, c.password) << c.text;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        EXPECT_EQ(proxy.shown().find('@'), std::string::npos);
    }
}

TEST(Proxy, BypassListFollowsTheSuffixRules) {
    struct Case {
        const char* host;
        const char* list;
        bool bypass;
    };
    const Case cases[] = {
        {"push.example.org", "example.org", true},
        {"push.example.org", ".example.org", true},
        {"example.org", ".example.org", true},
        {"badexample.org", "example.org", false},
        {"PUSH.Example.ORG", "example.org", true},
        {"push.example.org", "other, example.org ", true},
        {"anything", "*", true},
        {"127.0.0.1", "localhost,127.0.0.1", true},
        {"127.0.0.10", "127.0.0.1", false},
        {"::1", "[::1]", true},
        {"push.example.org", "", false},
        {"push.example.org", ",,", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xmpp::bypassesProxy(c.host, c.list), c.bypass) << c.host << " / " << c.list;
}

Step feed(ProxyHandshake& handshake, const std::string& bytes, std::string& out) {
    return handshake.feed(bytes.data(), bytes.size(), out);
}

ProxyConfig proxyOf(const std::string& text) {
    ProxyConfig proxy;
    std::string error;
    EXPECT_TRUE(xmpp::parseProxy(text, proxy, error)) << error;
    return proxy;
}

TEST(Proxy, HttpConnectAsksForTheTunnelAndReadsTheAnswer) {
    ProxyHandshake handshake(proxyOf("http://user:pass@p:3128"), "push.test", "5222");
    EXPECT_EQ(handshake.request(),
              "CONNECT push.test:5222 HTTP/1.1\r\nHost: push.test:5222\r\n"
              "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    std::string out;
    // In pieces, with the stream's first bytes behind the header.
    EXPECT_EQ(feed(handshake, "HTTP/1.1 200 Connection est", out), Step::More);
    EXPECT_EQ(feed(handshake, "ablished\r\nVia: x\r\n\r\n<stream", out), Step::Done);
    EXPECT_EQ(handshake.leftover(), "<stream");

    ProxyHandshake v6(proxyOf("http://p:1"), "::1", "5222");
    EXPECT_EQ(v6.request().substr(0, 22), "CONNECT [::1]:5222 HTT");
}

TEST(Proxy, HttpConnectFailuresNameTheStep) {
    struct Case {
        std::string reply;
        const char* error;
    };
    const Case cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "proxy refused: 407 Proxy Authentication Required"},
        {"HTTP/1.0 403 Forbidden\r\nX: y\r\n\r\n", "proxy refused: 403 Forbidden"},
        {"SSH-2.0-nonsense\r\n\r\n", "proxy: not an HTTP reply"},
        {"HTTP/1.1 502 \x01\xff\r\n\r\n", "proxy refused: 502 ??"},
        {std::string(ProxyHandshake::kMaxReply + 1, 'a'), "proxy: reply longer than 16384 bytes"},
    };
    for (const Case& c : cases) {
        ProxyHandshake handshake(proxyOf("http://p:1"), "push.test", "5222");
        handshake.request();
        std::string out;
        EXPECT_EQ(feed(handshake, c.reply, out), Step::Failed);
        EXPECT_EQ(handshake.error(), c.error);
    }
}

TEST(Proxy, Socks5WithAndWithoutAuthentication) {
    std::string out;
    ProxyHandshake plain(proxyOf("socks5h://p:1080"), "push.test", "5222");
    EXPECT_EQ(plain.request(), std::string("\x05\x01\x00", 3));
    EXPECT_EQ(feed(plain, std::string("\x05\x00", 2), out), Step::Write);
    EXPECT_EQ(out, std::string("\x05\x01\x00\x03\x09push.test\x14\x66", 16));
    EXPECT_EQ(feed(plain, std::string("\x05\x00\x00\x01\x7f\x00", 6), out), Step::More);
    EXPECT_EQ(feed(plain, std::string("\x00\x01\x04\x38<s", 6), out), Step::Done);
    EXPECT_EQ(plain.leftover(), "<s");

    ProxyHandshake authed(proxyOf("socks5h://ann:pw@p:1080"), "127.0.0.1", "5222");
    EXPECT_EQ(authed.request(), std::string("\x05\x02\x00\x02", 4));
    EXPECT_EQ(feed(authed, std::string("\x05\x02", 2), out), Step::Write);
    EXPECT_EQ(out, std::string("\x01\x03"
                               "ann"
                               "\x02"
                               "pw",
                               8));
    EXPECT_EQ(feed(authed, std::string("\x01\x00", 2), out), Step::Write);
    EXPECT_EQ(out, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x14\x66", 10));
    EXPECT_EQ(feed(authed, std::string("\x05\x00\x00\x03\x01h\x00\x01", 8), out), Step::Done);
}

TEST(Proxy, Socks5FailuresNameTheStep) {
    struct Case {
        const char* proxy;
        std::string reply;
        const char* error;
    };
    const Case cases[] = {
        {"socks5h://p:1", std::string("\x05\x00\x05\x04\x00\x01", 6), "SOCKS5 proxy: host unreachable"},
        {"socks5h://p:1", std::string("\x05\x00\x05\x05\x00\x01", 6), "SOCKS5 proxy: connection refused"},
        {"socks5h://p:1", std::string("\x05\xff", 2), "SOCKS5 proxy: no acceptable authentication method"},
        {"socks5h://p:1", std::string("\x04\x00", 2), "SOCKS5 proxy: not a SOCKS5 reply"},
        {"socks5h://u:p@p:1", std::string("\x05\x02\x01\x01", 4),
         "SOCKS5 proxy: user name or password refused"},
        {"socks5h://p:1", std::string("\x05\x00\x05\x00\x00\x09", 6),
         "SOCKS5 proxy: reply with an unknown address type"},
    };
    for (const Case& c : cases) {
        ProxyHandshake handshake(proxyOf(c.proxy), "push.test", "5222");
        handshake.request();
        std::string out;
        Step step = Step::More;
        for (char byte : c.reply) {
            step = handshake.feed(&byte, 1, out);
            if (step == Step::Failed) break;
        }
        EXPECT_EQ(step, Step::Failed) << c.error;
        EXPECT_EQ(handshake.error(), c.error);
    }
}

}  // namespace
