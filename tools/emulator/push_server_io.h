// The Asio side of the push server, shared by its implementation files.
#ifndef TARVO_EMULATOR_PUSH_SERVER_IO_H
#define TARVO_EMULATOR_PUSH_SERVER_IO_H

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>

#include "emulator/accept_backoff.h"

namespace emulator {

class PushSession;

// `sessions` and `frozen` are touched on the I/O thread only (and after it has
// been joined).
struct PushServerIo {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    boost::asio::ip::tcp::acceptor acceptor{context};
    AcceptBackoff backoff{"push server"};
    boost::asio::steady_timer acceptPause{context};
    std::map<int, std::shared_ptr<PushSession>> sessions;
    // Sessions under the freeze fault: a login looks for them only when
    // there are some, so that a storm of logins costs no walk of them all.
    std::size_t frozen = 0;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_PUSH_SERVER_IO_H
