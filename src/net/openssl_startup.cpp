// The one-time start-up of OpenSSL.
#include "net/openssl_startup.h"

#include <openssl/crypto.h>

namespace xmpp {

bool startOpenSsl() {
    // The static's initializer runs in the first caller while concurrent callers wait for it, so
    // none returns before the set-up has ended.
    static const bool s_started =
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr) == 1;
    // A failure is remembered too: later calls return the same false without trying again.
    return s_started;
}

}  // namespace xmpp
