// The reconnect delay after a loss, and the words that name a loss.
#include "push/reconnect_policy.h"

#include <algorithm>
#include <boost/asio/error.hpp>

#include "xmpp/client.h"

namespace tarvo {

ReconnectDelay nextReconnectDelay(LossKind kind, std::chrono::milliseconds lived, int previous,
                                  const PushSettings& settings, double draw) {
    const int maximum = std::max(settings.m_reconnectMaxDelay, 0);
    const int first = std::min(std::max(settings.m_reconnectInitialDelay, 0), maximum);
    const bool healthy = lived.count() >= 0 && lived.count() >= settings.m_keepAliveMs;
    ReconnectDelay delay;
    if (healthy) {
        delay.steps = kind == LossKind::Transport ? first : 0;
    } else if (previous <= 0) {
        delay.steps = first;
    } else {
        delay.steps = previous > maximum / 2 ? maximum : std::min(previous * 2, maximum);
    }
    delay.waitMs = reconnectWaitMs(delay.steps, settings, draw);
    return delay;
}

std::int64_t reconnectWaitMs(int steps, const PushSettings& settings, double draw) {
    const std::int64_t unit = std::max<std::int64_t>(settings.m_reconnectUnitMs, 0);
    const std::int64_t wait = std::max(steps, 0) * unit;
    const int percent = std::min(std::max(settings.m_reconnectJitterPercent, 0), 100);
    const double fraction = std::min(std::max(draw, 0.0), 1.0) * percent / 100.0;
    return wait - static_cast<std::int64_t>(static_cast<double>(wait) * fraction);
}

std::string lossWords(const boost::system::error_code& error, int reason, int streamError, bool loggedIn,
                      bool stopped) {
    if (stopped || reason == xmpp::DisconnectStopped) return "logout";
    switch (reason) {
        case xmpp::DisconnectAuthFailed:
            return "login refused";
        case xmpp::DisconnectConflict:
            // The conflict stream error and the multi-login warning both say
            // the account logged in elsewhere; the stream error names itself.
            return streamError == xmpp::StreamErrorConflict ? "stream error (conflict)" : "kick";
        case xmpp::DisconnectStreamError:
            return std::string("stream error (") + xmpp::streamErrorCondition(streamError) + ")";
        case xmpp::DisconnectProtocolError:
            return "protocol error";
        case xmpp::DisconnectNoElement:
            return "no element";
        case xmpp::DisconnectBadXml:
            return "bad xml";
        default:
            break;
    }
    if (!error) return "closed";
    // The login deadline and the ping deadline both end the connection as
    // timed out; which one it was shows in whether the stream logged in.
    if (error == boost::asio::error::timed_out) return loggedIn ? "ping timeout" : "login timeout";
    if (error == boost::asio::error::eof) return "closed by the server";
    // The stream's route or address went away (the host watch ends it so).
    if (error == boost::asio::error::network_down && loggedIn) return "network changed";
    return "network error (" + error.message() + ")";
}

namespace {

// Each reason's name, which is also how its words begin.
constexpr const char* kLossNames[PushLossReasonCount] = {
    "logout",        "login refused", "kick",          "stream error",         "protocol error",
    "closed",        "ping timeout",  "login timeout", "closed by the server", "network changed",
    "network error",
};

}  // namespace

PushLossReason lossReason(const std::string& words) {
    if (words == "no element" || words == "bad xml") return PushLossProtocolError;
    // "closed" also begins "closed by the server": the longest name wins.
    int best = PushLossNetworkError;
    std::size_t bestLength = 0;
    for (int i = 0; i < PushLossReasonCount; ++i) {
        const std::string name = kLossNames[i];
        if (words.compare(0, name.size(), name) == 0 && name.size() > bestLength) {
            best = i;
            bestLength = name.size();
        }
    }
    return static_cast<PushLossReason>(best);
}

const char* lossReasonName(int reason) {
    return reason >= 0 && reason < PushLossReasonCount ? kLossNames[reason] : nullptr;
}

}  // namespace tarvo
