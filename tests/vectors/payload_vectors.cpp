// Prints the encoded actions and envelopes of fixed inputs, one "name hex"
// line each, so that the Windows build's bytes can be compared with the
// Linux build's (tests/windows/CMakeLists.txt runs both and compares).
#include <cstdio>
#include <string>

#include "payload/crypto.h"
#include "payload/envelope.h"
#include "payload/push_types.h"
#include "payload/serialization.h"

namespace {

void print(const char* name, const std::string& bytes) {
    std::printf("%s ", name);
    for (unsigned char c : bytes) std::printf("%02x", c);
    std::printf("\n");
}

}  // namespace

int main() {
    using namespace tarvo;
    Target target;
    target.__set_userId("1000001");
    target.__set_resource("res1");
    QzPushActionRegistration registration;
    registration.__set_id("id-1");
    registration.__set_target(target);
    const std::string action = serializeStruct(registration);
    print("registration", action);

    const std::string secret = base64Encode("0123456789abcdef");
    const std::string iv = "fedcba9876543210";
    const std::string body = encryptActionBody(secret, iv, action);
    print("action-body", body);

    QzPushActionContainer container;
    container.__set_action(1);
    container.__set_pushAction(body);
    container.__set_appid("2882303761517");
    container.__set_target(target);
    PushMetaInfo meta;
    meta.__set_id("m1");
    meta.__set_messageTs(1700000000000);
    meta.__set_extra({{"k1", "v1"}, {"k2", ""}});
    container.__set_metaInfo(meta);
    const std::string encoded = serializeStruct(container);
    print("container", encoded);

    const std::string key = payloadKey(base64Encode("security-text"), "stanza-7");
    print("payload-key", key);
    print("payload", encryptPayload(key, encoded).value_or(std::string("failed")));
    print("sha1", sha1Digest(encoded));
    print("decoded", decryptActionBody(secret, iv, body));
    return 0;
}
