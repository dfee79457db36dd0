// The HTTP transfers' options as the session's settings give them.
#ifndef TARVO_PUSH_TRANSFER_OPTIONS_H
#define TARVO_PUSH_TRANSFER_OPTIONS_H

#include "http/easy_curl.h"
#include "http/server_resolver.h"
#include "tarvo/push.h"

namespace tarvo {

// The body bound (a negative setting bounds at 0 bytes) and the CA bundle.
HttpOptions httpOptions(const PushSettings& settings);

// The resolver host, the fallback push server as the list name, the HTTP
// timeout and options, and the reconnect delay's steps as the failure pause.
ResolverOptions resolverOptions(const PushSettings& settings);

}  // namespace tarvo

#endif  // TARVO_PUSH_TRANSFER_OPTIONS_H
