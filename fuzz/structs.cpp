// Fuzzes deserializeStruct on every structure the client reads: the container
// and the seven results, messages and notifications inside it. Whatever
// decodes must encode, decode back equal, and encode to the same bytes.
//
// Input: byte 0 picks the structure (modulo 8), the rest is the encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "payload/push_types.h"
#include "payload/serialization.h"

namespace {

template <class Structure>
void decode(std::string_view bytes) {
    Structure first;
    if (!tarvo::deserializeStruct(bytes, first)) return;
    const std::string encoded = tarvo::serializeStruct(first);
    Structure second;
    if (!tarvo::deserializeStruct(encoded, second))
        fuzzsupport::invariantFailed("a decoded structure's encoding decodes", std::string(bytes), encoded);
    if (!(first == second))
        fuzzsupport::invariantFailed("a structure decodes back equal", encoded,
                                     tarvo::serializeStruct(second));
    const std::string again = tarvo::serializeStruct(second);
    if (again != encoded) fuzzsupport::invariantFailed("encoding is stable", encoded, again);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::InputReader in(data, size);
    const std::uint8_t which = in.byte();
    const std::string_view bytes = in.rest();
    switch (which % 8) {
        case 0:
            decode<tarvo::QzPushActionContainer>(bytes);
            break;
        case 1:
            decode<tarvo::QzPushActionRegistrationResult>(bytes);
            break;
        case 2:
            decode<tarvo::QzPushActionUnRegistrationResult>(bytes);
            break;
        case 3:
            decode<tarvo::QzPushActionSubscriptionResult>(bytes);
            break;
        case 4:
            decode<tarvo::QzPushActionUnSubscriptionResult>(bytes);
            break;
        case 5:
            decode<tarvo::QzPushActionSendMessage>(bytes);
            break;
        case 6:
            decode<tarvo::QzPushActionCommandResult>(bytes);
            break;
        default:
            decode<tarvo::QzPushActionNotification>(bytes);
            break;
    }
    return 0;
}
