// PushImpl: lifecycle of the session. The remaining operations are filled in
// as the session grows.
#include "push/push_impl.h"

namespace tarvo {

PushImpl::PushImpl() = default;
PushImpl::~PushImpl() = default;

void PushImpl::setHandler(PushHandler* handler) {
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_handler = handler;
}

const std::vector<std::string>& PushImpl::aliases() { return m_aliases; }
const std::vector<std::string>& PushImpl::topics() { return m_topics; }
void PushImpl::registerDevice(const PushAppInfo&) {}
void PushImpl::login(const PushAppInfo&, const PushLoginInfo&, const PushRegInfo&) {}
void PushImpl::logout() {}
bool PushImpl::isConnected() { return false; }
void PushImpl::registerApp(void*) {}
void PushImpl::unregisterApp() {}
void PushImpl::setAlias(const std::string&, const std::string&) {}
void PushImpl::unsetAlias(const std::string&, const std::string&) {}
void PushImpl::subscribe(const std::string&, const std::string&) {}
void PushImpl::unsubscribe(const std::string&, const std::string&) {}

}  // namespace tarvo
