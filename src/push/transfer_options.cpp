// The HTTP transfers' options as the session's settings give them.
#include "push/transfer_options.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tarvo {

// Copies the session's push settings into the options of the HTTP layer and of the server
// resolver. resolverOptions takes its nested HTTP part from httpOptions, so both kinds of transfer
// get the same body limit and CA bundle.
HttpOptions httpOptions(const PushSettings& settings) {
    HttpOptions options;
    // Clamped before the cast: -1 would otherwise become a huge size_t instead of 0.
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
