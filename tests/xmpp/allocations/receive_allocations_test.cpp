// Receiving push messages allocates nothing in the stream client once its
// buffers have grown: parser, stanza, addresses and the hand-off to the
// message handler all reuse per-client storage. This program replaces the
// global operator new to count the allocations of the test's thread.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "xmpp/client.h"
#include "xmpp/stanza.h"

namespace {

thread_local bool t_counting = false;
thread_local long t_allocations = 0;

void* allocate(std::size_t size) {
    if (t_counting) ++t_allocations;
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

// The stream client's receiving half, without a connection: the bytes are
// handed to it as its connection would hand them.
class Receiver : public xmpp::ClientBase, public xmpp::MessageHandler {
public:
    Receiver() : ClientBase(xmpp::ClientConfig()) {
        m_extensionFactory = std::make_shared<xmpp::StanzaExtensionFactory>();
        m_extensionFactory->registerExtension(new xmpp::MessageS());
        setMessageHandler(this);
    }
    bool handleMessage(xmpp::Message* message) override {
        const auto* s = message->findExtension<xmpp::MessageS>(xmpp::ExtMessageS);
        if (s && s->m_payload.size() == expectedPayload && message->m_encrypted &&
            message->m_mseq == received)
            ++received;
        return true;
    }
    std::size_t expectedPayload = 0;
    long received = 0;
};

std::string stanza(long n, const std::string& payload) {
    const std::string id = "f" + std::to_string(1000000 + n);
    return "<message to='1234567890@push.example/desktop-resource' from='push.example' id='" + id +
           "' type='push' chid='5' s='1' mseq='" + std::to_string(n) + "'><s>" + payload + "</s></message>";
}

TEST(ReceiveAllocations, NonePerMessageOnceWarm) {
    for (std::size_t size : {200u, 2048u, 16384u}) {
        Receiver receiver;
        receiver.expectedPayload = size;
        const std::string payload(size, 'Q');
        const std::string header = "<stream:stream xmlns:stream='qz' from='push.example' challenge='c'>";
        ASSERT_TRUE(receiver.handleReceivedData(header.data(), header.size()));
        // Each stanza in two reads cut inside the payload, as a socket may.
        std::vector<std::string> reads;
        for (long n = 0; n < 60; ++n) {
            const std::string text = stanza(n, payload);
            const std::size_t cut = text.size() / 2;
            reads.push_back(text.substr(0, cut));
            reads.push_back(text.substr(cut));
        }
        const std::size_t warm = 2 * 20;  // every buffer has met every stanza part by then
        for (std::size_t i = 0; i < reads.size(); ++i) {
            t_allocations = 0;
            t_counting = i >= warm;
            const bool accepted = receiver.handleReceivedData(reads[i].data(), reads[i].size());
            t_counting = false;
            ASSERT_TRUE(accepted);
            EXPECT_EQ(t_allocations, 0) << "size " << size << " read " << i;
        }
        EXPECT_EQ(receiver.received, 60) << size;
    }
}

}  // namespace
