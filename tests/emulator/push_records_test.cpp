// What the push server keeps of its connections: the newest part of each
// byte log and element list with counts of everything, and the records of
// the newest closed connections only.
#include "emulator/push_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulator/push_server.h"
#include "raw_client.h"

using emulator::ConnectionRecord;
using emulator::XmlElement;

namespace {

XmlElement element(const std::string& name, const std::string& id, std::size_t textSize = 0) {
    XmlElement e;
    e.name = name;
    e.attributes.emplace_back("id", id);
    e.text.assign(textSize, 't');
    return e;
}

TEST(ConnectionRecord, ByteLogsKeepTheirNewestBytes) {
    // 45 MB in pieces of every size the server sees: single bytes of a
    // byte-wise script, socket reads, and one piece larger than the bound.
    for (std::size_t piece : {std::size_t(1), std::size_t(8192), 3 * ConnectionRecord::kKeptBytes}) {
        ConnectionRecord record;
        std::uint64_t total = 0;
        std::string last;
        for (int i = 0; total < (piece == 1 ? 1u << 20 : 45u << 20); ++i) {
            last = std::string(piece, static_cast<char>('a' + i % 26));
            record.addReceived(last);
            record.addSent(last);
            total += piece;
        }
        EXPECT_EQ(record.receivedBytes, total) << piece;
        EXPECT_EQ(record.sentBytes, total) << piece;
        EXPECT_GE(record.received.size(), std::min<std::uint64_t>(total, ConnectionRecord::kKeptBytes))
            << piece;
        EXPECT_LE(record.received.size(), 2 * ConnectionRecord::kKeptBytes) << piece;
        const std::string tail = last.substr(last.size() - std::min(last.size(), record.received.size()));
        EXPECT_EQ(record.received.compare(record.received.size() - tail.size(), tail.size(), tail), 0)
            << piece;
        EXPECT_EQ(record.sent, record.received) << piece;
    }
}

TEST(ConnectionRecord, ElementsKeepTheNewestAndCountAll) {
    ConnectionRecord record;
    record.addElement(element("bind", "b"));
    const int presences = 3 * static_cast<int>(ConnectionRecord::kKeptElements);
    for (int i = 0; i < presences; ++i) record.addElement(element("presence", std::to_string(i)));
    EXPECT_EQ(record.elements.size(), ConnectionRecord::kKeptElements);
    EXPECT_EQ(record.elementsSeen, static_cast<std::uint64_t>(presences) + 1);
    EXPECT_EQ(record.count("bind"), 1u);
    EXPECT_EQ(record.count("presence"), static_cast<std::size_t>(presences));
    EXPECT_EQ(record.last("presence")->attribute("id"), std::to_string(presences - 1));
    EXPECT_EQ(record.last("bind"), nullptr);  // counted, but past the kept window

    // Large elements are kept by size; the newest one always.
    record.addElement(element("message", "big", 4 * ConnectionRecord::kKeptElementBytes));
    ASSERT_EQ(record.elements.size(), 1u);
    EXPECT_EQ(record.elements.back().attribute("id"), "big");
    record.addElement(element("message", "small", 10));
    EXPECT_EQ(record.elements.size(), 1u);
    EXPECT_EQ(record.count("message"), 2u);

    // A flood of distinct names costs no more than kCountedNames entries.
    for (int i = 0; i < 10000; ++i) record.addElement(element("n" + std::to_string(i), "x"));
    EXPECT_LE(record.elementCounts.size(), ConnectionRecord::kCountedNames);
}

TEST(PushServerRecords, OnlyTheNewestClosedConnectionsAreKept) {
    emulator::DeviceRegistry registry;
    emulator::PushServer server(registry);
    const int opened = static_cast<int>(emulator::PushServer::kKeptClosed) + 40;
    for (int i = 1; i <= opened; ++i) {
        {
            emulatortest::RawClient client(server.port());
            client.write("<stream:stream xmlns:stream='qz' id='" + std::to_string(i) + "'>");
            ASSERT_TRUE(client.readUntilContains("challenge="));
        }
        ASSERT_TRUE(server.waitFor([&] {
            bool closed = false;
            return server.readConnection(i, [&](const ConnectionRecord& r) { closed = r.closed; }) && closed;
        })) << i;
    }
    emulatortest::RawClient live(server.port());
    ASSERT_TRUE(server.waitFor([&] { return server.acceptedConnections() == opened + 1; }));

    const auto records = server.connections();
    ASSERT_EQ(records.size(), emulator::PushServer::kKeptClosed + 1);
    EXPECT_EQ(records.front().id, opened + 1 - static_cast<int>(emulator::PushServer::kKeptClosed));
    EXPECT_EQ(records.back().id, opened + 1);
    EXPECT_FALSE(server.connection(1));
    EXPECT_EQ(server.connection(opened)->header.attribute("id"), std::to_string(opened));
    EXPECT_FALSE(server.readConnection(1, [](const ConnectionRecord&) {}));
}

}  // namespace
