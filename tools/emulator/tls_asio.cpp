// Boost.Asio's TLS layer compiled once for the emulator (the rest of Asio is
// compiled once in the library).
#include <boost/asio/ssl/impl/src.hpp>
