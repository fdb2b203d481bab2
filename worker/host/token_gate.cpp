/*
 * Picks the host's connection out of all that reach a port. wait() starts an accept and runs the
 * io context one handler at a time; a caller passes through read_length() and read_token() and is
 * then admitted or dropped. The handlers and wait() share waiting_, admitted_ and the flags
 * without a lock, so one thread has to run the context. outstanding_ counts the handlers that
 * still point at the gate, and close_all() brings it to zero.
 */
#include "worker/host/token_gate.h"

#include "worker/host/startup.h"

#include <boost/asio/read.hpp>

#include <algorithm>
#include <array>

namespace brimvault::worker {

namespace asio = boost::asio;
using asio::ip::tcp;

// Pending reads write into length and token, so their handlers hold a shared_ptr: a caller taken
// off waiting_ lives on until its cancelled read is handled.
struct TokenGate::Caller {
  explicit Caller(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::array<unsigned char, 4> length{};
  std::string token;
  std::chrono::steady_clock::time_point since;
};

TokenGate::TokenGate(asio::io_context& io, tcp::acceptor& acceptor, GateOptions options)
    : io_(io), acceptor_(acceptor), options_(std::move(options)) {}

TokenGate::~TokenGate() {
  close_all();
}

// Keeps at most one accept in flight: with 15 callers waiting it fills the 16th place, and after
// that only a drop() gets accepting going again.
void TokenGate::accept_next() {
  if (closed_ || accepting_ || waiting_.size() >= kMaxWaiting) return;
  accepting_ = true;
  auto caller = std::make_shared<Caller>(io_);
  ++outstanding_;
  acceptor_.async_accept(caller->socket, [this, caller](const boost::system::error_code& error) {
    --outstanding_;
    accepting_ = false;
    if (closed_) return;
    if (!error) {
      caller->since = options_.clock();
      waiting_.push_back(caller);
      read_length(caller);
    }
    accept_next();
  });
}

void TokenGate::read_length(const std::shared_ptr<Caller>& caller) {
  ++outstanding_;
  asio::async_read(caller->socket, asio::buffer(caller->length),
                   [this, caller](const boost::system::error_code& error, std::size_t) {
                     --outstanding_;
                     // A closed socket here means drop() has already dealt with this caller, so it
                     // is not reported twice.
                     if (closed_ || !caller->socket.is_open()) return;
                     if (error) return drop(caller, "it hung up without sending the token");
                     // The length is big-endian: bytes 0, 0, 1, 4 give 1 * 256 + 4 = 260.
                     std::size_t size = 0;
                     for (const unsigned char byte : caller->length) size = size << 8 | byte;
                     // Only the token's own length can hold the token; read nothing else.
                     if (size != options_.token.size()) {
                       return drop(caller, "it sent a wrong token");
                     }
                     read_token(caller, size);
                   });
}

void TokenGate::read_token(const std::shared_ptr<Caller>& caller, std::size_t size) {
  caller->token.resize(size);
  ++outstanding_;
  asio::async_read(caller->socket, asio::buffer(caller->token),
                   [this, caller](const boost::system::error_code& error, std::size_t) {
                     --outstanding_;
                     if (closed_ || !caller->socket.is_open()) return;
                     if (error) return drop(caller, "it hung up inside its first message");
                     if (!tokens_equal(caller->token, options_.token)) {
                       return drop(caller, "it sent a wrong token");
                     }
                     if (!admitted_) admitted_ = caller;
                   });
}

void TokenGate::drop(const std::shared_ptr<Caller>& caller, const std::string& why) {
  boost::system::error_code ignored;
  caller->socket.close(ignored);
  waiting_.remove(caller);
  if (options_.on_stranger)
    options_.on_stranger("dropped a connection that was not the host's: " + why);
  accept_next();
}

void TokenGate::close_all() {
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.cancel(ignored);
  for (const std::shared_ptr<Caller>& caller : waiting_) {
    if (caller != admitted_) caller->socket.close(ignored);
  }
  waiting_.clear();
  // The handlers hold this gate; each has to have run, cancelled, before it goes.
  while (outstanding_ > 0) {
    // On a stopped context run_one() returns at once, so without the restart this loop could spin
    // with the count never falling.
    io_.restart();
    io_.run_one();
  }
}

std::optional<tcp::socket> TokenGate::wait(Deadline deadline,
                                           const std::function<bool()>& interrupt,
                                           WaitResult& why) {
  accept_next();
  why = WaitResult::done;
  while (!admitted_) {
    if (interrupt && interrupt()) {
      why = WaitResult::interrupted;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) {
      why = WaitResult::timed_out;
      break;
    }
    // Silence is measured on the options' clock, the deadline on the steady clock. The silent
    // callers are gathered first because drop() removes them from waiting_, which would upset a
    // loop over it.
    const auto clock_now = options_.clock();
    std::vector<std::shared_ptr<Caller>> silent;
    for (const std::shared_ptr<Caller>& caller : waiting_) {
      if (clock_now - caller->since >= options_.greeting_timeout) silent.push_back(caller);
    }
    for (const std::shared_ptr<Caller>& caller : silent) {
      drop(caller, "it sent no token within " +
                       std::to_string(options_.greeting_timeout.count() / 1000) + " s");
    }
    // With a poll of 1 s and 400 ms left to the deadline, this waits 400 ms at most.
    auto until = now + options_.poll;
    if (deadline) until = std::min(until, *deadline);
    io_.restart();
    io_.run_one_until(until);
  }
  std::shared_ptr<Caller> admitted = admitted_;
  close_all();
  if (!admitted) return std::nullopt;
  return std::move(admitted->socket);
}

}  // namespace brimvault::worker
