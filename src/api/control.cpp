// The second interface of a client, PushControl, and the exported function
// that obtains it.
#include "push/push_impl.h"
#include "push/reconnect_policy.h"
#include "tarvo/push.h"

namespace tarvo {

PushControl::~PushControl() = default;

PushControl* pushControl(PushClient* client) {
    // Only the library's own clients carry the control interface.
    auto* session = dynamic_cast<PushImpl*>(client);
    return session ? static_cast<PushControl*>(session) : nullptr;
}

const char* pushLossReasonName(int reason) { return lossReasonName(reason); }

}  // namespace tarvo
