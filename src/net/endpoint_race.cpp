// The staggered connection race over a name's addresses.
#include "net/endpoint_race.h"

#include <boost/asio/error.hpp>

namespace xmpp {

using boost::asio::ip::tcp;
using boost::system::error_code;

// Splits the list by family in one pass, then deals one address of each family per round until the
// longer list runs out. A lookup that gave a4, b4, c4, x6 comes out as x6, a4, b4, c4; a list of a
// single family keeps its order, and an empty one stays empty.
std::vector<tcp::endpoint> interleaveFamilies(const std::vector<tcp::endpoint>& endpoints) {
    std::vector<tcp::endpoint> v6;
    std::vector<tcp::endpoint> v4;
    for (const tcp::endpoint& endpoint : endpoints)
        (endpoint.address().is_v6() ? v6 : v4).push_back(endpoint);
    std::vector<tcp::endpoint> ordered;
    ordered.reserve(endpoints.size());
    for (std::size_t i = 0; i < v6.size() || i < v4.size(); ++i) {
        if (i < v6.size()) ordered.push_back(v6[i]);
        if (i < v4.size()) ordered.push_back(v4[i]);
    }
    return ordered;
}

EndpointRace::EndpointRace(boost::asio::io_context& io, std::vector<tcp::endpoint> endpoints,
                           std::chrono::milliseconds stagger, std::chrono::milliseconds attemptBound,
                           Done done)
    : m_io(io),
      m_endpoints(std::move(endpoints)),
      m_stagger(stagger),
      m_attemptBound(attemptBound),
      m_done(std::move(done)),
      m_staggerTimer(io) {}

std::shared_ptr<EndpointRace> EndpointRace::start(boost::asio::io_context& io,
                                                  std::vector<tcp::endpoint> endpoints,
                                                  std::chrono::milliseconds stagger,
                                                  std::chrono::milliseconds attemptBound, Done done) {
    // The race must be owned by a shared_ptr before its first attempt, because startNext() calls
    // shared_from_this(); the constructor therefore starts nothing.
    auto race =
        std::make_shared<EndpointRace>(io, std::move(endpoints), stagger, attemptBound, std::move(done));
    // With no address to try, `done` runs before start() returns, so the caller does not hold the
    // race pointer yet at that moment.
    if (race->m_endpoints.empty()) {
        race->finish(boost::asio::error::host_not_found, 0);
    } else {
        race->startNext();
    }
    return race;
}

void EndpointRace::startNext() {
    if (m_finished || m_attempts.size() >= m_endpoints.size()) return;
    // Attempts are added in address order and never removed, so the count of attempts is also the
    // index of the next address, and an index held by a handler stays valid.
    const std::size_t index = m_attempts.size();
    m_attempts.push_back(std::make_unique<Attempt>(m_io));
    Attempt& attempt = *m_attempts.back();
    attempt.running = true;
    ++m_running;
    // The handlers hold this reference, which keeps the race and its attempts alive until the last
    // of them has run, even if the caller drops its own.
    auto self = shared_from_this();
    attempt.socket.async_connect(m_endpoints[index],
                                 [self, index](const error_code& error) { self->onConnect(index, error); });
    attempt.bound.expires_after(m_attemptBound);
    attempt.bound.async_wait([self, index](const error_code& error) {
        Attempt& a = *self->m_attempts[index];
        // Past its bound an attempt is closed; its connect then completes
        // with operation_aborted and counts as a timeout.
        if (!error && a.running) {
            error_code ignored;
            a.socket.close(ignored);
        }
    });
    // The last address arms no timer: three addresses with a stagger of 250 ms start at 0, 250 and
    // 500 ms at the latest.
    if (m_attempts.size() < m_endpoints.size()) {
        m_staggerTimer.expires_after(m_stagger);
        m_staggerTimer.async_wait([self](const error_code& error) {
            if (!error) self->startNext();
        });
    }
}

void EndpointRace::onConnect(std::size_t index, const error_code& error) {
    Attempt& attempt = *m_attempts[index];
    // Read before `running` is cleared: a socket found closed while its attempt still counts as
    // running was closed by the bound timer.
    const bool timedOut = attempt.running && !attempt.socket.is_open();
    attempt.running = false;
    --m_running;
    attempt.bound.cancel();
    // Attempts closed by finish() complete here later; they only correct the count, since the
    // result is already out.
    if (m_finished) return;
    if (!error) {
        finish(error_code(), index);
        return;
    }
    m_lastError = timedOut ? error_code(boost::asio::error::timed_out) : error;
    error_code ignored;
    attempt.socket.close(ignored);
    if (m_running > 0 && m_attempts.size() < m_endpoints.size()) return;  // the stagger timer starts the next
    if (m_attempts.size() < m_endpoints.size()) {
        // Nothing running: the next address need not wait for its turn.
        m_staggerTimer.cancel();
        startNext();
        return;
    }
    // With every address started but some still running, nothing is reported yet; the last one to
    // fail brings the count to 0 and its error becomes the outcome.
    if (m_running == 0) finish(m_lastError, m_attempts.size());
}

// Runs `done` before returning, unless the race has already finished.
void EndpointRace::cancel() {
    if (m_finished) return;
    finish(boost::asio::error::operation_aborted, m_attempts.size());
}

// The flag goes up first, so that completions caused by the closing below cannot finish the race
// again.
void EndpointRace::finish(const error_code& error, std::size_t winner) {
    // `winner` is read only on success.
    m_finished = true;
    m_staggerTimer.cancel();
    // Stays unopened unless there is a winner, so on failure `done` receives a closed socket.
    tcp::socket socket(m_io);
    for (std::size_t i = 0; i < m_attempts.size(); ++i) {
        Attempt& attempt = *m_attempts[i];
        attempt.bound.cancel();
        if (!error && i == winner) {
            socket = std::move(attempt.socket);
        } else if (attempt.socket.is_open()) {
            error_code ignored;
            attempt.socket.close(ignored);
        }
    }
    // Moved out before the call, so what the callback captured is released when this returns, not
    // when the last pending handler lets go of the race.
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done) done(error, std::move(socket), m_attempts.size());
}

}  // namespace xmpp
