// Length-prefixed messages over one TCP connection, with a deadline on every wait.
// Errors: FramingError (and its TimeoutError) carry complete English messages.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brimvault::worker {

/// The largest payload either side accepts; the module sends at most 99996 bytes.
inline constexpr std::size_t kMaxPayload = 100000;

/// A point in time after which a wait gives up; empty means wait without limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

/// Returns the deadline `timeout` from now, or none when `timeout` is zero.
Deadline deadline_after(std::chrono::milliseconds timeout);

/// A fault of the link: a broken connection, a torn or oversized message.
class FramingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A wait between messages that ran past its deadline; the connection stays usable.
class TimeoutError : public FramingError {
 public:
  using FramingError::FramingError;
};

/// A wait between messages that the caller's interrupt test ended; the connection stays usable.
class InterruptedError : public FramingError {
 public:
  using FramingError::FramingError;
};

/// A send the connection refused, most often because the peer has closed it; whatever the peer
/// sent before closing can still be read.
class SendError : public FramingError {
 public:
  using FramingError::FramingError;
};

/// Returns the frame for `payload`: its length as 4 big-endian bytes, then the bytes.
/// Throws FramingError when the payload is longer than kMaxPayload.
std::string encode_frame(std::string_view payload);

/// Outcome of running the event loop until an operation completes.
enum class WaitResult { done, timed_out, interrupted };

/// Runs `io` until `done` turns true. When the deadline passes or `interrupt` returns true
/// first, calls `cancel` and keeps running until `done`, so the cancelled handler has run.
WaitResult run_until(boost::asio::io_context& io, const bool& done, Deadline deadline,
                     const std::function<void()>& cancel,
                     const std::function<bool()>& interrupt = {});

/// One framed connection; every call blocks on the given io_context.
class FramedConnection {
 public:
  /// Takes over a connected socket that runs on `io` and turns Nagle's algorithm off on it.
  FramedConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket);

  /// Returns the next message, or nothing when the peer closed the connection between
  /// messages. Throws TimeoutError when the deadline passes before a message starts,
  /// InterruptedError when `interrupt` turns true before then (once its length has come, a
  /// message is read to its end), and FramingError when the deadline passes or `interrupt` turns
  /// true inside the length, on a closed connection inside a message, a length above
  /// kMaxPayload or a socket error.
  std::optional<std::string> receive(Deadline deadline,
                                     const std::function<bool()>& interrupt = {});

  /// Sends one message; throws FramingError when it is too long, SendError when the send fails.
  void send(std::string_view payload);

  /// Tells the peer that nothing more will be sent; receiving goes on.
  void shutdown_send();

  /// Closes the connection; safe to call more than once.
  void close();

 private:
  void read_exactly(char* data, std::size_t size, Deadline deadline,
                    const std::function<bool()>& interrupt, bool at_boundary, bool& clean_end);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace brimvault::worker
