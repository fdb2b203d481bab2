// The door of a render job's listening port: any local process can connect to it, so every
// connection is held, side by side, until it sends the host's token, and the first one that does
// is let in. A connection that sends anything else, hangs up, or says nothing for the greeting
// time-out is dropped, and the door stays open for the host.
// Errors: none thrown; wait() says how the wait ended.
#pragma once

#include "worker/wire/framing.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace brimvault::worker {

/// How the door judges its callers.
struct GateOptions {
  /// What the host sends first.
  std::string token;
  /// How long a connection may take to send the token before it is dropped.
  std::chrono::milliseconds greeting_timeout{std::chrono::seconds(10)};
  /// The clock the greeting time-out is measured on.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  /// The longest real wait between two looks at that clock.
  std::chrono::milliseconds poll{std::chrono::seconds(1)};
  /// Told why each dropped connection was dropped.
  std::function<void(const std::string&)> on_stranger;
};

/// Accepts on `acceptor` until a connection sends the token.
class TokenGate {
 public:
  /// At most this many connections wait for their token at once; more wait in the backlog.
  static constexpr std::size_t kMaxWaiting = 16;

  TokenGate(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
            GateOptions options);
  /// Closes the connections still waiting.
  ~TokenGate();
  TokenGate(const TokenGate&) = delete;
  TokenGate& operator=(const TokenGate&) = delete;

  /// Runs `io` until a connection has sent the token and returns it; nothing when `deadline`
  /// passes or `interrupt` turns true first (`why` says which). Call it once.
  std::optional<boost::asio::ip::tcp::socket> wait(Deadline deadline,
                                                   const std::function<bool()>& interrupt,
                                                   WaitResult& why);

 private:
  struct Caller;
  void accept_next();
  void read_length(const std::shared_ptr<Caller>& caller);
  void read_token(const std::shared_ptr<Caller>& caller, std::size_t size);
  void drop(const std::shared_ptr<Caller>& caller, const std::string& why);
  void close_all();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor& acceptor_;
  GateOptions options_;
  std::list<std::shared_ptr<Caller>> waiting_;
  std::shared_ptr<Caller> admitted_;
  bool accepting_ = false;
  bool closed_ = false;
  int outstanding_ = 0;  // handlers not yet run
};

}  // namespace brimvault::worker
