// The HTTP transfers' and the push stream's options as the session's
// settings give them.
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

void applyStreamSettings(const PushSettings& settings, xmpp::ClientConfig& config) {
    config.jid.setServer(settings.m_serviceDomain);
    config.domain = settings.m_serviceDomain;
    config.streamVersion = settings.m_streamVersion;
    config.channel = settings.m_channel;
    config.keepAlive = std::chrono::milliseconds(settings.m_keepAliveMs);
    config.keepAliveAnnounced = settings.m_keepAliveAnnounced;
    config.loginDeadline = std::chrono::milliseconds(settings.m_loginTimeoutMs);
    config.pingTimeout = std::chrono::milliseconds(settings.m_pingTimeoutMs);
    config.writeQueueLimit = static_cast<std::size_t>(settings.m_writeQueueLimit);
    config.happyEyeballsDelay =
        std::chrono::milliseconds(std::max<std::int64_t>(0, settings.m_happyEyeballsDelayMs));
    // One address may not take the whole login deadline.
    config.connectAttemptBound = std::chrono::milliseconds(10000);
    if (settings.m_loginTimeoutMs > 0)
        config.connectAttemptBound =
            std::min(config.connectAttemptBound, std::chrono::milliseconds(settings.m_loginTimeoutMs));
}

}  // namespace tarvo
