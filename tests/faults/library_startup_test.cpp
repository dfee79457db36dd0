// A process whose first HTTP transfer runs on a library thread (the resolver
// request of a first login, with nothing of OpenSSL up before it): libcurl's
// one-time set-up of OpenSSL must leave that thread no state that is never
// released. The check is LeakSanitizer's at the end of this test's own process.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <string>

#include "faults/fault_bed.h"
#include "http/server_resolver.h"
#include "net/connection.h"
#include "push/transfer_options.h"

namespace faults {
namespace {

TEST(LibraryStartup, FirstTransferOnTheIoThreadLeavesNothingBehind) {
    unsigned short port;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = acceptor.local_endpoint().port();
    }
    tarvo::PushSettings settings;
    settings.m_resolverHost = "127.0.0.1:" + std::to_string(port);
    settings.m_httpTimeoutMs = 1000;
    tarvo::setPushSettings(settings);
    tarvo::ServerResolver::instance().reset();
    auto resolved = std::make_shared<std::promise<bool>>();
    std::future<bool> done = resolved->get_future();
    boost::asio::post(xmpp::ConnectionService::instance()->ioService(), [resolved] {
        resolved->set_value(
            tarvo::ServerResolver::instance().resolve("1", tarvo::resolverOptions(tarvo::pushSettings())));
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(done.get());  // nothing listens there
    EXPECT_TRUE(drainIo());
    tarvo::setPushSettings(tarvo::PushSettings());
}

}  // namespace
}  // namespace faults
