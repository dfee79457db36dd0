// A PushHandler whose callbacks do nothing, so that an example overrides only
// the ones it needs. Result values print with tarvo_result_name (tarvo/push_c.h).
#ifndef TARVO_EXAMPLES_HANDLER_BASE_H
#define TARVO_EXAMPLES_HANDLER_BASE_H

#include <tarvo/push.h>
#include <tarvo/push_c.h>

#include <string>

namespace examples {

// Callbacks arrive on the library's I/O thread with its handler lock held:
// an override must not call setHandler and should return quickly.
class HandlerBase : public tarvo::PushHandler {
public:
    void onRegisterDevice(int, const tarvo::PushError&, const tarvo::PushLoginInfo&) override {}
    void onConnectionChanged(int, int, const tarvo::PushError&) override {}
    void onRegisterApp(int, const tarvo::PushError&, const tarvo::PushRegInfo&) override {}
    void onUnregisterApp(int, const tarvo::PushError&) override {}
    void onMessage(const tarvo::TarvoMessage&) override {}
    void onSubscribe(int, const tarvo::PushError&, const std::string&) override {}
    void onUnsubscribe(int, const tarvo::PushError&, const std::string&) override {}
    void onSetAlias(int, const tarvo::PushError&, const std::string&) override {}
    void onUnsetAlias(int, const tarvo::PushError&, const std::string&) override {}
};

}  // namespace examples

#endif  // TARVO_EXAMPLES_HANDLER_BASE_H
