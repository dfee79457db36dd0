// The exported functions that make and end a session: a new session, and its
// deletion on the I/O thread, with or without waiting for it.
#include <future>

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

bool destroyPushClientAndWait(PushClient** client) {
    if (client == nullptr || *client == nullptr) {
        if (client) *client = nullptr;
        return true;
    }
    PushClient* doomed = *client;
    *client = nullptr;
    bool waited = false;
    guarded("destroyPushClientAndWait", [&] {
        if (PushImpl::waitingCouldDeadlock()) {
            PushImpl::deleteOnIoThread(doomed);
            return;
        }
        // The deletion sets it last of all; it lives here until then.
        std::promise<void> done;
        std::future<void> deleted = done.get_future();
        PushImpl::deleteOnIoThread(doomed, &done);
        deleted.wait();
        waited = true;
    });
    return waited;
}

}  // namespace tarvo
