// The emulator's HTTP server core on requests it cannot take: each gets the
// JSON error reply the emulator promises, then the connection closes.
#include "emulator/http_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulator/json_text.h"
#include "raw_client.h"

using emulatortest::RawClient;

namespace {

using emulator::jsonMember;
using emulator::JsonValue;

// Sends hand-written request text to a running HTTP server and checks the raw reply. SetUp()
// starts a new server for each test, with a handler that reports only the length of the body it
// was given, so a normal reply shows how many bytes arrived. exchange() uses one connection per
// request and body() cuts the payload out of the reply. One test walks through requests that must
// be refused, the other sits exactly on the body limit.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<emulator::HttpServer>(
            [](const emulator::HttpRequestInfo& request) {
                emulator::HttpReply reply;
                reply.body = "{\"length\":" + std::to_string(request.body.size()) + "}";
                return reply;
            },
            nullptr);
        m_port = m_server->start();
    }

    // Writes the request and reads until the server closes.
    std::string exchange(const std::string& request) {
        RawClient client(m_port);
        client.write(request);
        // This ends well only if the server closes the connection, so a request that will be
        // accepted has to carry "Connection: close" itself.
        EXPECT_TRUE(client.readUntilClosed());
        return client.received();
    }

    std::unique_ptr<emulator::HttpServer> m_server;
    std::uint16_t m_port = 0;
};

std::string body(const std::string& reply) {
    const std::size_t at = reply.find("\r\n\r\n");
    // The 4 skips the blank-line marker. A reply without one yields an empty string, which the
    // JSON parse in the caller then reports.
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

TEST_F(HttpServerTest, RefusedRequestsGetTheJsonError) {
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    std::string chunked = "POST /v1/messages HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    chunked += "0\r\n\r\n";
    const Case cases[] = {
        {"request line that is not HTTP", "GARBAGE\r\n\r\n", "400"},
        {"header line without a colon", "GET / HTTP/1.1\r\nHost: a\r\nno colon here\r\n\r\n", "400"},
        {"length that is not a number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ten\r\n\r\n", "400"},
        {"two different lengths",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
        {"declared body over 1 MiB", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\n", "413"},
        {"chunked body over 1 MiB", chunked, "413"},
        {"header over 8 KiB", "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\n",
         "431"},
    };
    for (const Case& c : cases) {
        const std::string reply = exchange(c.request);
        EXPECT_EQ(reply.compare(0, 13, std::string("HTTP/1.1 ") + c.status + " "), 0)
            << c.what << ": " << reply;
        EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos) << c.what;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.what;
        const std::string text = body(reply);
        const JsonValue root = JsonValue::parse(text, nullptr, false);
        ASSERT_FALSE(root.is_discarded()) << c.what << ": " << text;
        EXPECT_TRUE(jsonMember(root, "error").is_string()) << c.what << ": " << text;
        EXPECT_EQ(root.size(), 1u) << c.what;
    }
}

TEST_F(HttpServerTest, BodyOfExactlyOneMebibyteIsServed) {
    // One byte less than the refused case that declares 1048577, so the two tests pin the limit
    // from both sides.
    const std::string request =
        "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 1048576\r\n\r\n" +
        std::string(1048576, 'b');
    const std::string reply = exchange(request);
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply.substr(0, 200);
    EXPECT_EQ(body(reply), "{\"length\":1048576}");
}

}  // namespace
