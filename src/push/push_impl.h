// PushImpl: the session object behind every PushClient.
#ifndef TARVO_PUSH_PUSH_IMPL_H
#define TARVO_PUSH_PUSH_IMPL_H

#include <mutex>
#include <string>
#include <vector>

#include "tarvo/push.h"

namespace tarvo {

// The push session. Host threads call the PushClient operations; everything
// that touches the network runs on the library's I/O thread. Deleted only on
// the I/O thread (destroyPushClient posts the deletion there).
class PushImpl : public PushClient {
public:
    PushImpl();
    ~PushImpl() override;

    void setHandler(PushHandler* handler) override;
    const std::vector<std::string>& aliases() override;
    const std::vector<std::string>& topics() override;
    void registerDevice(const PushAppInfo& app) override;
    void login(const PushAppInfo& appInfo, const PushLoginInfo& loginInfo,
               const PushRegInfo& regInfo) override;
    void logout() override;
    bool isConnected() override;
    void registerApp(void* reserved) override;
    void unregisterApp() override;
    void setAlias(const std::string& alias, const std::string& category) override;
    void unsetAlias(const std::string& alias, const std::string& category) override;
    void subscribe(const std::string& topic, const std::string& category) override;
    void unsubscribe(const std::string& topic, const std::string& category) override;

private:
    std::mutex m_handlerMutex;
    PushHandler* m_handler = nullptr;
    std::vector<std::string> m_topics;
    std::vector<std::string> m_aliases;
};

}  // namespace tarvo

#endif  // TARVO_PUSH_PUSH_IMPL_H
