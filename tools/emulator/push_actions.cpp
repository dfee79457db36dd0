// Push actions of the emulator's push server: decoding the client's action
// containers and answering them.
#include "emulator/push_server.h"
#include "emulator/push_session.h"

namespace emulator {

void PushServer::handleMessageStanza(PushSession&, const XmlElement&) {}

void PushServer::notifyRegistrationExpired(PushSession&) {}

}  // namespace emulator
