// Bursts through one connection: texts queued faster than they are written
// go out whole and in order, and bytes read through a buffer that grows and
// shrinks reach the handler unchanged.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <vector>

#include "net/connection.h"
#include "support/connection_recorder.h"

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using testsupport::ConnectionRecorder;
using testsupport::kPatience;
using testsupport::OneShotServer;

// Bytes whose position shows in their value, so a lost, doubled or swapped
// piece cannot compare equal.
std::string pattern(std::size_t length, std::size_t seed) {
    std::string out(length, '\0');
    // 7 shares no factor with 90, so any 90 neighbouring bytes all differ. The seed shifts the
    // start: text 0 begins with 33, '!', and text 1 with 33 + 13 = 46, '.'. Values stay within 33
    // to 122, printable ASCII.
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>('!' + (i * 7 + seed * 13) % 90);
    return out;
}

struct Burst {
    const char* name;
    std::vector<std::size_t> sendSizes;   // texts the client queues at once
    bool fromIoThread;                    // queued by a task of the I/O thread
    std::vector<std::size_t> replySizes;  // server writes, back to back
};

std::vector<std::size_t> repeat(std::size_t count, std::size_t size) {
    return std::vector<std::size_t>(count, size);
}

std::vector<std::size_t> mixed() {
    std::vector<std::size_t> sizes;
    // i = 0 gives the empty text; sizes then climb by 37 to 4995 at i = 135 and wrap to 32 at i =
    // 136.
    for (std::size_t i = 0; i < 300; ++i) sizes.push_back((i * 37) % 5000);  // empty texts among them
    return sizes;
}

// Every row sends at least one byte, because the connection starts reading only after its first
// write.
const Burst kBursts[] = {
    {"ManySmallTexts", repeat(2000, 40), false, {10}},
    {"ManySmallTextsFromIoThread", repeat(2000, 40), true, {10}},
    {"MixedSizesAndEmpty", mixed(), true, repeat(50, 3000)},
    {"LargeTexts", repeat(3, 300000), false, {1 << 20}},
    {"GrowThenTrickle", {5}, false, {1 << 20, 1, 2, 3, 4, 5, 6, 200000}},
};

class ConnectionBurst : public ::testing::TestWithParam<Burst> {};

TEST_P(ConnectionBurst, EveryByteArrivesInOrder) {
    const Burst& burst = GetParam();
    std::string sent, reply;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < burst.sendSizes.size(); ++i) {
        texts.push_back(pattern(burst.sendSizes[i], i));
        sent += texts.back();
    }
    std::vector<std::string> replies;
    for (std::size_t i = 0; i < burst.replySizes.size(); ++i) {
        replies.push_back(pattern(burst.replySizes[i], i + 1000));
        reply += replies.back();
    }

    std::promise<std::string> received;
    OneShotServer server([&](tcp::socket& socket) {
        error_code ec;
        std::string in(sent.size(), '\0');
        boost::asio::read(socket, boost::asio::buffer(&in[0], in.size()), ec);
        received.set_value(ec ? std::string("(read failed)") : in);
        // Written in pieces so that reads fill the buffer, then come short.
        for (const std::string& piece : replies)
            if (!ec) boost::asio::write(socket, boost::asio::buffer(piece), ec);
        char one;
        socket.read_some(boost::asio::buffer(&one, 1), ec);  // until the client closes
    });

    ConnectionRecorder recorder;
    auto connection = testsupport::makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitConnects());
    if (burst.fromIoThread) {
        ASSERT_TRUE(testsupport::onIoThread([&] {
            for (const std::string& text : texts) connection->send(text);
        }));
    } else {
        for (const std::string& text : texts) connection->send(text);
    }
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(future.get() == sent);
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.m_data.size() >= reply.size(); }));
    EXPECT_TRUE(recorder.m_data == reply);
    connection->close();
    ASSERT_TRUE(recorder.waitDisconnects());
    connection->setHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Bursts, ConnectionBurst, ::testing::ValuesIn(kBursts),
                         [](const ::testing::TestParamInfo<Burst>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
