// The start-up of openssl_startup.h on Windows, where the library has no
// OpenSSL (CNG and WinHTTP need none): nothing to bring up.
#include "net/openssl_startup.h"

namespace xmpp {

bool startOpenSsl() { return true; }

}  // namespace xmpp
