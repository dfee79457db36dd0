// The HTTP transfers' and the push stream's options as the session's
// settings give them.
#ifndef TARVO_PUSH_TRANSFER_OPTIONS_H
#define TARVO_PUSH_TRANSFER_OPTIONS_H

#include <string>

#include "http/easy_curl.h"
#include "http/server_resolver.h"
#include "tarvo/push.h"
#include "xmpp/client.h"

namespace tarvo {

// The proxy of every hop and the hosts that bypass it, as the settings give
// them: m_proxy and m_noProxy; with m_proxy empty and
// m_proxyFromEnvironment 1, the environment's proxy, and its no_proxy added
// to m_noProxy. Empty proxy: none (the environment is never read otherwise).
struct ProxyChoice {
    std::string proxy;
    std::string noProxy;
};
ProxyChoice proxyChoice(const PushSettings& settings);

// The body bound (a negative setting bounds at 0 bytes), the CA bundle and
// the proxy.
HttpOptions httpOptions(const PushSettings& settings);

// The resolver host, the fallback push server as the list name, the HTTP
// timeout and options, and the reconnect delay's steps as the failure pause.
ResolverOptions resolverOptions(const PushSettings& settings);

// The stream client's settings: the service domain (also the address's
// server part), stream version, channel, keep-alive, login deadline, ping
// timeout, write queue bound, Happy Eyeballs delay, and the bound of one
// address's connect (10 s, or the login deadline when shorter and positive).
// The proxy is the caller's (proxyChoice); the device, the login and the
// server's address are set apart.
void applyStreamSettings(const PushSettings& settings, xmpp::ClientConfig& config);

}  // namespace tarvo

#endif  // TARVO_PUSH_TRANSFER_OPTIONS_H
