// The parts of EasyCurl that both transfer backends share: the outcome of a
// result code (libcurl's codes on both) and the body bound.
#include "http/easy_curl.h"

namespace tarvo {

EasyCurl::Outcome EasyCurl::outcome(int code) {
    switch (code) {
        case CURLE_OK:
            return Done;
        case CURLE_OPERATION_TIMEDOUT:
            return TimedOut;
        case CURLE_COULDNT_CONNECT:
            return CouldNotConnect;
        case CURLE_ABORTED_BY_CALLBACK:
            return Aborted;
        default:
            return Failed;
    }
}

bool EasyCurl::admitBody(std::size_t length) {
    if (length > m_options.bodyLimit - m_bodyReceived) {
        m_bodyLimitPassed = true;
        return false;
    }
    m_bodyReceived += length;
    return true;
}

}  // namespace tarvo
