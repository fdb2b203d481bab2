/*
 * Carries whole messages over one socket by putting a length header before each payload. After
 * connect has opened the handle, send loops until the entire frame is written. For input, receive
 * looks for a complete frame in the inbox and, while there is none, waits in wait_readable and
 * lets read_some append what has arrived. The unread bytes lie between inboxBegin_ and inboxEnd_
 * and outlive a call, so one read can serve several receives. Handles equal to kInvalidSocket mark
 * the closed state, which connected() and close() rely on.
 */
#include "net/simple_socket.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace brimvault::win32 {
namespace {

// Bytes of the length prefix; the length counts the payload alone, so each frame is this much
// longer than its number says.
constexpr std::size_t kHeaderSize = 4;
// Room for the largest message and its header.
constexpr std::size_t kInboxSize = simple_socket::kMaxReceivePayload + kHeaderSize;

// Resetting the handle makes a second close do nothing and turns connected() false at once.
void close_handle(platform::SocketHandle& handle) {
  if (handle == platform::kInvalidSocket) return;
  platform::socket_shutdown(handle);
  platform::socket_close(handle);
  handle = platform::kInvalidSocket;
}

}  // namespace

simple_socket::simple_socket() {
  if (platform::socket_startup() != 0) throw simple_socket_error("WSAStartup: failed");
  winsock_started_ = true;
}

simple_socket::simple_socket(std::nothrow_t) noexcept
    : winsock_started_(platform::socket_startup() == 0) {}

// The handles go first because they need Winsock still running. Cleanup is called just when
// startup succeeded, which keeps the two calls in balance.
simple_socket::~simple_socket() {
  close(true);
  if (winsock_started_) platform::socket_cleanup();
}

void simple_socket::connect(const std::string& ip, int port, int protocol) {
  if (!winsock_started_) throw simple_socket_error("WSAStartup: failed");
  if (connected()) throw simple_socket_error("simple_socket::connect: Already connected.");
  if (listening_ != platform::kInvalidSocket) {
    throw simple_socket_error("simple_socket::connect: Already listening for a connection.");
  }
  // The address and protocol are checked before a socket is opened, so a bad argument leaves no
  // handle behind.
  const auto address = platform::parse_ipv4(ip);
  if (!address) {
    throw simple_socket_error("simple_socket::connect: Invalid IP address specified, " + ip);
  }
  platform::SocketType type;
  if (protocol == 1) {
    type = platform::SocketType::stream;
  } else if (protocol == 2) {
    type = platform::SocketType::datagram;
  } else {
    throw simple_socket_error("socket: Invalid protocol id");
  }
  connection_ = platform::socket_open(type);
  if (connection_ == platform::kInvalidSocket) {
    throw simple_socket_error("socket: Failed to create tcp/ip socket.");
  }
  // connection_ is already set here, so connected() is true before the connect has succeeded. The
  // failure path must close it, or the next attempt would be refused as already connected.
  if (platform::socket_connect(connection_, *address, static_cast<std::uint16_t>(port)) != 0) {
    close(true);
    throw simple_socket_could_not_connect_error("connect: Failed to connect to server at port " +
                                                std::to_string(port));
  }
}

int simple_socket::send(const std::string& payload) {
  if (!connected()) throw simple_socket_error("simple_socket: send called while not connected.");
  // The limit is on the frame: a payload of 99996 bytes passes and 99997 is refused.
  if (payload.size() > kMaxSendFrame - kHeaderSize) {
    throw simple_socket_error("simple_socket::send: Tried to send too much data at once.");
  }
  const std::size_t total = payload.size() + kHeaderSize;
  const auto length = static_cast<std::uint32_t>(payload.size());
  // Highest byte first: a payload of 300 bytes (0x12C) gives the header 00 00 01 2C.
  const char header[kHeaderSize] = {static_cast<char>(length >> 24),
                                    static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                                    static_cast<char>(length)};
  // Header and payload go out in one gathered write; a short send leaves the rest of the frame
  // to go, or the stream would lose its framing.
  std::size_t sent = 0;
  while (sent < total) {
    platform::SocketBuffer parts[2];
    std::size_t count = 0;
    // For a payload of 10, total is 14. After a write that stopped at 2, the rest is 2 header
    // bytes and all 10 of the payload; after one that stopped at 7, the header is skipped and the
    // payload resumes at offset 3.
    if (sent < kHeaderSize) parts[count++] = {header + sent, kHeaderSize - sent};
    const std::size_t payload_sent = sent > kHeaderSize ? sent - kHeaderSize : 0;
    parts[count++] = {payload.data() + payload_sent, payload.size() - payload_sent};
    const long n = platform::socket_send_parts(connection_, std::span(parts, count));
    if (n < 0) {
      throw simple_socket_error("send: error trying to send data: WSAError code " +
                                std::to_string(platform::socket_last_error()));
    }
    // Without this a write that makes no progress would repeat forever.
    if (n == 0) throw simple_socket_error("send: failed to send the entire message.");
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<int>(total);
}

std::string& simple_socket::receive(std::string& out, int timeout_ms) {
  if (!connected()) throw simple_socket_error("simple_socket: receive while not connected.");
  if (!inbox_) inbox_.reset(new char[kInboxSize]);
  std::uint32_t cutoff = 0;
  // A fixed end point, not a duration, so that a message arriving in many pieces cannot restart
  // the limit with each piece. The sum may wrap; wait_readable allows for that.
  if (timeout_ms >= 0) cutoff = platform::tick_count() + static_cast<std::uint32_t>(timeout_ms);
  // One wait and one read take a whole small message; more only when it arrives in pieces.
  for (std::uint32_t length = 0;;) {
    const bool header_complete = buffered() >= kHeaderSize;
    if (header_complete) {
      // The step through unsigned char matters where char is signed: 0xC8 would otherwise widen to
      // 0xFFFFFFC8 and spoil the higher bytes of the length.
      const auto byte = [this](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(inbox_[inboxBegin_ + i]));
      };
      length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
      // Tested as soon as the header is in, before any wait for the payload. A longer message
      // could fill the inbox without ever becoming complete.
      if (length > kMaxReceivePayload) {
        forget_partial_message();
        throw simple_socket_error("simple_socket::receive: Invalid packet size (given " +
                                  std::to_string(length) + ")");
      }
      // Bytes beyond this message stay for the next call. With 20 buffered and a length of 5, 9
      // are consumed and 11 remain, possibly enough to answer the next receive without touching
      // the socket.
      if (buffered() >= kHeaderSize + length) {
        out.assign(inbox_.get() + inboxBegin_ + kHeaderSize, length);
        inboxBegin_ += kHeaderSize + length;
        if (inboxBegin_ == inboxEnd_) inboxBegin_ = inboxEnd_ = 0;
        return out;
      }
    }
    if (timeout_ms >= 0) {
      try {
        wait_readable(cutoff);
      } catch (const simple_socket_timeout_error&) {
        // Only the wording depends on the inbox: with nothing buffered the header is named,
        // otherwise the error from wait_readable passes on unchanged.
        if (buffered() == 0) {
          throw simple_socket_timeout_error(
              "simple_socket: Timed out waiting for header packet to arrive.");
        }
        throw;
      }
    }
    read_some(header_complete);
  }
}

void simple_socket::close(bool all) {
  if (connected()) {
    close_handle(connection_);
    // Leftover bytes belong to the old stream and would be taken for the header of the first
    // message on a new connection.
    forget_partial_message();
  }
  if (all) close_handle(listening_);
}

void simple_socket::wait_readable(std::uint32_t cutoff) {
  // Unsigned difference read as signed: correct across a wrap of the tick count.
  const auto left = static_cast<std::int32_t>(cutoff - platform::tick_count());
  // A cutoff already passed becomes a wait of zero, not a negative one. The rest is split into
  // seconds and microseconds: 2500 ms becomes 2 and 500000.
  const long remaining = left < 0 ? 0 : left;
  bool readable = false;
  const int code = platform::clock().wait_readable(connection_, remaining / 1000,
                                                   (remaining % 1000) * 1000, readable);
  if (code != 0) {
    throw simple_socket_error("select: Operation on socket failed: WSAError code " +
                              std::to_string(code));
  }
  if (!readable) throw simple_socket_timeout_error("simple_socket: Timed out waiting for data.");
}

// Called only while the inbox holds no complete message, so after the move there is room for at
// least one byte and a result of 0 can mean just a disconnect.
void simple_socket::read_some(bool header_complete) {
  // Keep the unread bytes at the front, so that a whole message always fits behind them.
  if (inboxBegin_ > 0) {
    std::memmove(inbox_.get(), inbox_.get() + inboxBegin_, buffered());
    inboxEnd_ -= inboxBegin_;
    inboxBegin_ = 0;
  }
  const long n =
      platform::socket_recv(connection_, inbox_.get() + inboxEnd_, kInboxSize - inboxEnd_);
  if (n < 0) {
    // Fetched before close, whose own socket calls could replace the last error.
    const int code = platform::socket_last_error();
    close(true);
    throw simple_socket_error("recv: socket error trying to receive data: WSAError code " +
                              std::to_string(code));
  }
  if (n == 0) {
    close(true);
    throw simple_socket_disconnect_error(
        header_complete ? "simple_socket::receive: socket was disconnected while reading data."
                        : "simple_socket::receive: socket was disconnected while reading header.");
  }
  inboxEnd_ += static_cast<std::size_t>(n);
}

void simple_socket::forget_partial_message() {
  inboxBegin_ = 0;
  inboxEnd_ = 0;
}

std::string cut_to_frame(std::string utf8_line) {
  constexpr std::size_t kMaxPayload = simple_socket::kMaxSendFrame - kHeaderSize;
  if (utf8_line.size() <= kMaxPayload) return utf8_line;
  // The marker's digits never outnumber those of the payload limit.
  const std::size_t marker_room =
      std::string(" ... (cut at  bytes)").size() + std::to_string(kMaxPayload).size();
  // The payload limit is 99996 and the marker takes up to 25 bytes, so the cut starts at 99971.
  // The byte tested next is the first one dropped: if it continues a character, the cut moves back
  // to that character's lead byte and the whole character goes.
  std::size_t kept = kMaxPayload - marker_room;
  // Back off continuation bytes so the line keeps no half of a character.
  while (kept > 0 && (static_cast<unsigned char>(utf8_line[kept]) & 0xC0) == 0x80) --kept;
  utf8_line.resize(kept);
  utf8_line += " ... (cut at " + std::to_string(kept) + " bytes)";
  return utf8_line;
}

}  // namespace brimvault::win32
