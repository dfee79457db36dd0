// The end of a stream inside one segment: a message the server wrote before
// a kick or a stream error reaches the host and is acknowledged; one written
// after it lies past the end of the stream and is not passed on (it could
// only be acknowledged after the client's closing tag, which no server reads,
// so the server would send it again and the host would see it twice).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "emulator/push_envelope.h"
#include "emulator/xmpp_writer.h"
#include "faults/fault_bed.h"

namespace faults {
namespace {

// A delivered message (needAck by default) for the host's device, built with
// the emulator's envelope.
std::string messageStanza(const Host& host, const emulator::DeviceState& device, const std::string& id) {
    const std::string domain = tarvo::pushSettings().m_serviceDomain;
    tarvo::PushMessage message;
    message.id = id;
    message.appId = device.appId;
    message.payload = "payload of " + id;
    message.__set_packageName(device.packageName);
    tarvo::QzPushActionSendMessage action;
    action.id = id;
    action.appId = device.appId;
    action.__set_packageName(device.packageName);
    action.__set_message(message);
    const auto sealed = emulator::sealAction(device.regSecret, tarvo::pushSettings().m_actionIv,
                                             emulator::encodeStruct(action));
    if (!sealed) return std::string();
    tarvo::QzPushActionContainer container;
    container.action = tarvo::ActionType::SendMessage;
    container.encryptAction = true;
    container.isRequest = true;
    container.pushAction = *sealed;
    container.__set_appid(device.appId);
    container.__set_packageName(device.packageName);
    container.target.userId = device.userId;
    container.target.__set_server(domain);
    container.target.__set_resource(device.resource);
    tarvo::PushMetaInfo meta;
    meta.id = id;
    container.__set_metaInfo(meta);
    const auto stanza =
        emulator::containerStanza(container, host.login.m_security, "srv-" + id,
                                  device.userId + "@" + domain + "/" + device.resource, domain);
    return stanza ? *stanza : std::string();
}

struct EndCase {
    const char* name;
    std::string end;  // what ends the stream
    int result;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class StreamEnd : public FaultBed, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamEnd, OnlyWhatPrecedesTheEndReachesTheHost) {
    Host& host = addHost();
    ASSERT_TRUE(connect(host));
    const auto device = server().device(host.user);
    ASSERT_TRUE(device && device->registered);
    const std::string before = messageStanza(host, *device, "before-the-end");
    const std::string after = messageStanza(host, *device, "after-the-end");
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    host.handWritten = {"before-the-end", "after-the-end"};
    // One write, so that the client reads it whole.
    ASSERT_TRUE(server().send(host.user, before + GetParam().end + after));

    const Event lost = nextConnection(host, 1);
    EXPECT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, GetParam().result);
    EXPECT_TRUE(waitSeen(host, {"before-the-end"}));
    EXPECT_TRUE(waitAcked(host, {"before-the-end"}));
    EXPECT_TRUE(waitAllClosed(host));
    ASSERT_TRUE(drainIo());
    EXPECT_EQ(host.seenIds(), std::vector<std::string>{"before-the-end"});
    // Nothing after the client's closing tag.
    const auto record = server().connection(server().lastConnectionOf(host.user)->id);
    ASSERT_TRUE(record.has_value());
    const std::string& wrote = record->received;
    const std::size_t closing = wrote.find("</stream:stream>");
    ASSERT_NE(closing, std::string::npos);
    EXPECT_EQ(wrote.substr(closing), "</stream:stream>");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StreamEnd,
    ::testing::Values(EndCase{"Conflict", emulator::streamErrorXml("conflict"), tarvo::Disconnected},
                      EndCase{"StreamError", emulator::streamErrorXml("system-shutdown"),
                              tarvo::Disconnected},
                      EndCase{"MultiLoginKick", emulator::multiLoginWarningXml(), tarvo::Disconnected}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
