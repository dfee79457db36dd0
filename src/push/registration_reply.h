// Reading the registration service's JSON reply.
#ifndef TARVO_PUSH_REGISTRATION_REPLY_H
#define TARVO_PUSH_REGISTRATION_REPLY_H

#include <string>

#include "tarvo/push.h"

namespace tarvo {

// Reads a 200 reply's body: returns Success with the user id, token and
// security text in `login` (the resource is the caller's), ServerError with
// the code and description in `error`, or BadResponse (with the diagnostic
// line for a body that is not JSON). Never throws.
int readRegistrationReply(const std::string& body, PushError& error, PushLoginInfo& login);

}  // namespace tarvo

#endif  // TARVO_PUSH_REGISTRATION_REPLY_H
