// The TCP client socket to the farm's worker and its message framing: a 4-byte big-endian payload
// length, then the payload.
// Errors: every fault of the link throws simple_socket_error or one of the classes derived from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/socket.h"

namespace brimvault::win32 {

/// Any fault of the link not covered by the classes below.
class simple_socket_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The time limit of a receive ran out before the data arrived; the connection stays open.
class simple_socket_timeout_error : public simple_socket_error {
 public:
  using simple_socket_error::simple_socket_error;
};

/// The peer closed the connection while a receive was reading; the object is closed.
class simple_socket_disconnect_error : public simple_socket_error {
 public:
  using simple_socket_error::simple_socket_error;
};

/// The TCP connect was refused or failed; the object is closed.
class simple_socket_could_not_connect_error : public simple_socket_error {
 public:
  using simple_socket_error::simple_socket_error;
};

/// A client connection that sends and receives framed messages. Not thread-safe.
class simple_socket {
 public:
  /// Largest frame send puts on the wire, header included.
  static constexpr std::size_t kMaxSendFrame = 100000;
  /// Largest payload receive accepts.
  static constexpr std::uint32_t kMaxReceivePayload = 100000;

  /// Starts Winsock 2.2 for this object; throws simple_socket_error "WSAStartup: failed".
  simple_socket();
  /// Starts Winsock as above, but a failed start leaves an object that stays not connected (its
  /// connect throws "WSAStartup: failed") instead of throwing here: for objects built where
  /// nothing can catch, such as the module's session socket at load.
  explicit simple_socket(std::nothrow_t) noexcept;
  /// Closes both handles and releases this object's share of Winsock.
  ~simple_socket();
  simple_socket(const simple_socket&) = delete;
  simple_socket& operator=(const simple_socket&) = delete;

  /// Connects to the dotted IPv4 address `ip` and `port`; `protocol` 1 is TCP, 2 is UDP.
  /// Throws simple_socket_error for bad arguments or state, and
  /// simple_socket_could_not_connect_error (object closed) when the connect fails.
  void connect(const std::string& ip, int port, int protocol);

  /// Sends `payload` as one frame and returns the bytes sent (payload + 4). Frames over
  /// 100000 bytes are refused before anything is written. Throws simple_socket_error; the
  /// connection stays open.
  int send(const std::string& payload);

  /// Receives one frame into `out` and returns it; `out` is untouched on failure.
  /// `timeout_ms` limits the whole message (negative waits without limit). A time-out keeps
  /// the bytes already read, and the next receive completes that message. A disconnect or read
  /// error closes the object.
  std::string& receive(std::string& out, int timeout_ms);

  /// Shuts down and closes the connection handle, and the listening handle too when `all`.
  void close(bool all);

  /// True while the connection handle is open.
  bool connected() const { return connection_ != platform::kInvalidSocket; }

  /// The connection handle, kInvalidSocket when not connected: for a last frame written from a
  /// signal handler, where this object's methods may not run.
  platform::SocketHandle connection_handle() const { return connection_; }

 private:
  void wait_readable(std::uint32_t cutoff);
  // Reads what has arrived, at most to the end of the inbox; closes the object on a disconnect
  // or read error.
  void read_some(bool header_complete);
  std::size_t buffered() const { return inboxEnd_ - inboxBegin_; }
  void forget_partial_message();

  bool winsock_started_ = false;
  platform::SocketHandle listening_ = platform::kInvalidSocket;
  platform::SocketHandle connection_ = platform::kInvalidSocket;

  // Bytes received and not yet handed out: the rest of a message whose receive timed out part
  // way, or the start of the next one. Made on the first receive, never zero-filled.
  std::unique_ptr<char[]> inbox_;
  std::size_t inboxBegin_ = 0;
  std::size_t inboxEnd_ = 0;
};

/// `utf8_line` as one frame carries it: a longer line keeps its first whole characters and ends
/// in " ... (cut at N bytes)", N being the bytes kept, so that it can still be sent.
std::string cut_to_frame(std::string utf8_line);

}  // namespace brimvault::win32
