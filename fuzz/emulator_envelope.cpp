// Fuzzes the emulator's opening of what a device sends: the payload of a
// message stanza (Base64, RC4 under the stanza key, the Thrift container)
// and the AES inner layer of an action. Containers that decode go the whole
// way round: written as a stanza by the emulator, read back by its stream
// reader and opened, they must come back byte for byte.
//
// Input: byte 0 = mode (low 2 bits) and bit 2 = RC4 layer (s='1'), the rest
// is the payload, by mode:
//   0  the text of <s>, opened as it is
//   1  container bytes: opened as they are, and the round trip when they decode
//   2  an action body: opened under the registration secret, and sealed then
//      opened again
//   3  an id for the stanza key (up to the first newline), then as mode 0
#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/push_crypto.h"
#include "emulator/push_envelope.h"
#include "emulator/xmpp_reader.h"
#include "fuzz_support.h"

namespace {

const char kSecurity[] = "c2VjdXJpdHktdGV4dA==";       // "security-text"
const char kRegSecret[] = "MDEyMzQ1Njc4OWFiY2RlZg==";  // 16 bytes "0123456789abcdef"
const char kIv[] = "fedcba9876543210";

emulator::XmlElement messageWith(const std::string& text, const std::string& id, bool rc4) {
    emulator::XmlElement message;
    message.name = "message";
    message.attributes = {{"id", id}, {"type", "push"}, {"chid", "5"}};
    if (rc4) message.attributes.emplace_back("s", "1");
    emulator::XmlElement s;
    s.name = "s";
    s.text = text;
    message.children.push_back(s);
    return message;
}

void open(const std::string& text, const std::string& id, bool rc4) {
    std::string why;
    (void)emulator::openMessageStanza(messageWith(text, id, rc4), kSecurity, why);
}

void roundTrip(const std::string& bytes) {
    tarvo::QzPushActionContainer container;
    if (!emulator::decodeStruct(bytes, container)) return;
    const std::string id = "f1";
    const auto stanza = emulator::containerStanza(container, kSecurity, id, "u@d/r", "d");
    if (!stanza) fuzzsupport::invariantFailed("a decoded container can be written", "a stanza", "");
    emulator::XmlElement read;
    int elements = 0;
    emulator::XmppReader reader(emulator::XmppReader::Handlers{nullptr,
                                                               [&](const emulator::XmlElement& e) {
                                                                   read = e;
                                                                   ++elements;
                                                               },
                                                               nullptr});
    const std::string stream = "<stream:stream xmlns:stream='qz'>" + *stanza;
    if (!reader.feed(stream.data(), stream.size()) || elements != 1)
        fuzzsupport::invariantFailed("the emulator reads the stanza it wrote", *stanza, reader.error());
    std::string why;
    const auto opened = emulator::openMessageStanza(read, kSecurity, why);
    if (!opened) fuzzsupport::invariantFailed("the emulator opens the stanza it wrote", *stanza, why);
    const std::string again = emulator::encodeStruct(*opened);
    const std::string expected = emulator::encodeStruct(container);
    if (again != expected) fuzzsupport::invariantFailed("the container comes back", expected, again);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::InputReader in(data, size);
    const std::uint8_t flags = in.byte();
    const bool rc4 = (flags & 4u) != 0;
    std::string payload(in.rest());
    switch (flags & 3) {
        case 0:
            open(payload, "f1", rc4);
            break;
        case 1: {
            std::string text = emulator::toBase64(payload);
            if (rc4)
                text = emulator::toBase64(
                    emulator::rc4Apply(emulator::fromBase64(kSecurity) + "_f1", payload).value());
            open(text, "f1", rc4);
            roundTrip(payload);
            break;
        }
        case 2: {
            (void)emulator::openAction(kRegSecret, kIv, payload);
            const auto sealed = emulator::sealAction(kRegSecret, kIv, payload);
            if (!sealed) fuzzsupport::invariantFailed("any body can be sealed", payload, "");
            const auto opened = emulator::openAction(kRegSecret, kIv, *sealed);
            if (!opened || *opened != payload)
                fuzzsupport::invariantFailed("a sealed body opens to itself", payload,
                                             opened.value_or("(none)"));
            break;
        }
        default: {
            const std::size_t newline = payload.find('\n');
            const std::string id = payload.substr(0, newline);
            open(newline == std::string::npos ? std::string() : payload.substr(newline + 1), id, rc4);
            break;
        }
    }
    return 0;
}
