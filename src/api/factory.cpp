// The two exported functions: a new session, and its deletion on the I/O thread.
#include "api/settings.h"
#include "push/push_impl.h"
#include "util/diag.h"

namespace tarvo {

PushClient* createPushClient() {
    PushClient* client = nullptr;
    guarded("createPushClient", [&] { client = new PushImpl(&currentSettings); });
    return client;
}

void destroyPushClient(PushClient** client) {
    if (client == nullptr) return;
    PushClient* doomed = *client;
    *client = nullptr;
    guarded("destroyPushClient", [&] { PushImpl::deleteOnIoThread(doomed); });
}

}  // namespace tarvo
