// The one-time start-up of OpenSSL, done by the library on a thread of its
// choosing before anything that may use OpenSSL on another thread.
#ifndef TARVO_NET_OPENSSL_STARTUP_H
#define TARVO_NET_OPENSSL_STARTUP_H

namespace xmpp {

// Brings OpenSSL up whole (its configuration, every cipher and digest, the
// error strings: what libcurl asks for at its first transfer) on the calling
// thread, once per process; later calls return at once. True when OpenSSL
// reported success. Safe under concurrent calls.
//
// OpenSSL registers its clean-up at exit when it starts, so a static object
// constructed after this call is destroyed before that clean-up runs: call it
// before constructing any static whose destructor joins threads that may
// still hold OpenSSL state. Done on the thread that first needs it rather
// than on a library thread, because the one-time set-up leaves per-thread
// state behind on the thread that runs it, which OpenSSL never releases.
bool startOpenSsl();

}  // namespace xmpp

#endif  // TARVO_NET_OPENSSL_STARTUP_H
