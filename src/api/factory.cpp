// The two exported functions: a new session, and its deletion on the I/O thread.
#include "api/settings.h"
#include "net/connection.h"
#include "push/push_impl.h"
#include "util/diag.h"

namespace tarvo {

PushClient* createPushClient() {
    PushClient* client = nullptr;
    guarded("createPushClient", [&] {
        // The I/O service starts with the number of threads of the settings in
        // force at the first client; the session then picks its context there.
        xmpp::ConnectionService::instance(currentSettings()->m_ioThreads);
        client = new PushImpl(&currentSettings);
    });
    return client;
}

void destroyPushClient(PushClient** client) {
    if (client == nullptr) return;
    PushClient* doomed = *client;
    *client = nullptr;
    guarded("destroyPushClient", [&] { PushImpl::deleteOnIoThread(doomed); });
}

}  // namespace tarvo
