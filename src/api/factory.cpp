// The two exported functions: a new session, and its deletion on the I/O thread.
#include <boost/asio/post.hpp>

#include "push/push_impl.h"
#include "util/diag.h"
#include "xmpp/connection.h"

namespace tarvo {

PushClient* createPushClient() {
    PushClient* client = nullptr;
    guarded("createPushClient", [&] { client = new PushImpl(); });
    return client;
}

void destroyPushClient(PushClient** client) {
    if (client == nullptr) return;
    PushClient* doomed = *client;
    *client = nullptr;
    guarded("destroyPushClient", [&] {
        boost::asio::post(xmpp::ConnectionService::instance()->ioService(), [doomed] { delete doomed; });
    });
}

}  // namespace tarvo
