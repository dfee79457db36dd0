// The HTTP transfers' options as the session's settings give them.
#include "push/transfer_options.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "net/proxy.h"

namespace tarvo {

ProxyChoice proxyChoice(const PushSettings& settings) {
    ProxyChoice choice{settings.m_proxy, settings.m_noProxy};
    if (!choice.proxy.empty() || settings.m_proxyFromEnvironment != 1) return choice;
    std::string noProxy;
    xmpp::proxyFromEnvironment(choice.proxy, noProxy);
    if (!noProxy.empty()) choice.noProxy += (choice.noProxy.empty() ? "" : ",") + noProxy;
    return choice;
}

HttpOptions httpOptions(const PushSettings& settings) {
    HttpOptions options;
    const ProxyChoice proxy = proxyChoice(settings);
    options.proxy = proxy.proxy;
    options.noProxy = proxy.noProxy;
    options.bodyLimit = static_cast<std::size_t>(std::max<std::int64_t>(0, settings.m_httpBodyLimit));
    options.caBundle = settings.m_caBundle;
    return options;
}

ResolverOptions resolverOptions(const PushSettings& settings) {
    ResolverOptions options;
    options.resolverHost = settings.m_resolverHost;
    options.listName = settings.m_pushServerHost;
    options.timeout = std::chrono::milliseconds(settings.m_httpTimeoutMs);
    options.http = httpOptions(settings);
    options.pauseInitialSteps = settings.m_reconnectInitialDelay;
    options.pauseMaxSteps = settings.m_reconnectMaxDelay;
    options.pauseUnit = std::chrono::milliseconds(settings.m_reconnectUnitMs);
    return options;
}

}  // namespace tarvo
