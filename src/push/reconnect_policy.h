// The reconnect policy as pure functions: the delay a loss leaves for the
// next login, and the words that name a loss.
#ifndef TARVO_PUSH_RECONNECT_POLICY_H
#define TARVO_PUSH_RECONNECT_POLICY_H

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "tarvo/push.h"

namespace tarvo {

enum class LossKind {
    // The connection failed or was lost (results 6 and 7).
    Transport,
    // The server ended the stream: a stream error, a kick, markup it should
    // not send, a refused login (results 2 and 9).
    ServerEnded,
};

// The delay a loss leaves: its steps (what the next loss grows from) and
// the wait in milliseconds that the next login puts before its attempt.
struct ReconnectDelay {
    int steps = 0;
    std::int64_t waitMs = 0;
};

// The wait of `steps` delay steps with the jitter that `draw` (in [0, 1))
// picks: steps * unit, less up to the jitter's share of it.
std::int64_t reconnectWaitMs(int steps, const PushSettings& settings, double draw);

// The delay after a loss of `kind`. `lived` is how long the lost stream was
// logged in (negative when it never was); `previous` the steps before the
// loss; `draw` a value in [0, 1) that picks the jitter.
//
// A stream that lived through one keep-alive interval was healthy: after it
// a transport loss starts again at the first step and a server-ended stream
// reconnects at once. Otherwise the steps go first step, then doubled, up to
// the maximum. With a jitter of p percent (0..100; outside it is clamped),
// a wait of d milliseconds becomes a value in d * (1 - p/100) .. d.
ReconnectDelay nextReconnectDelay(LossKind kind, std::chrono::milliseconds lived, int previous,
                                  const PushSettings& settings, double draw);

// The words that name a loss for the host: "kick", "stream error
// (conflict)", "ping timeout", "login refused", "logout", ... `loggedIn`
// says whether the lost stream had logged in.
std::string lossWords(const boost::system::error_code& error, int reason, int streamError, bool loggedIn,
                      bool stopped);

// The PushLossReason of words lossWords made.
PushLossReason lossReason(const std::string& words);
// The short name of a PushLossReason; null outside the range.
const char* lossReasonName(int reason);

}  // namespace tarvo

#endif  // TARVO_PUSH_RECONNECT_POLICY_H
