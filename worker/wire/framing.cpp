#include "worker/wire/framing.h"

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>

namespace brimvault::worker {

namespace asio = boost::asio;

Deadline deadline_after(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + timeout;
}

std::string encode_frame(std::string_view payload) {
  if (payload.size() > kMaxPayload) {
    throw FramingError("message of " + std::to_string(payload.size()) +
                       " bytes is longer than the limit of " + std::to_string(kMaxPayload));
  }
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  frame.push_back(static_cast<char>((size >> 24) & 0xff));
  frame.push_back(static_cast<char>((size >> 16) & 0xff));
  frame.push_back(static_cast<char>((size >> 8) & 0xff));
  frame.push_back(static_cast<char>(size & 0xff));
  frame.append(payload);
  return frame;
}

WaitResult run_until(asio::io_context& io, const bool& done, Deadline deadline,
                     const std::function<void()>& cancel, const std::function<bool()>& interrupt) {
  WaitResult result = WaitResult::done;
  bool cancelled = false;
  while (!done) {
    if (!cancelled) {
      if (interrupt && interrupt()) {
        result = WaitResult::interrupted;
      } else if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        result = WaitResult::timed_out;
      }
      if (result != WaitResult::done) {
        cancel();
        cancelled = true;
      }
    }
    io.restart();
    if (deadline && !cancelled) {
      io.run_one_until(*deadline);
    } else {
      io.run_one();
    }
  }
  return result;
}

FramedConnection::FramedConnection(asio::io_context& io, asio::ip::tcp::socket socket)
    : io_(io), socket_(std::move(socket)) {
  // A command and the next one go out back to back; Nagle's algorithm would hold the second
  // until the host acknowledges the first. A socket that refuses the option still works.
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

void FramedConnection::read_exactly(char* data, std::size_t size, Deadline deadline,
                                    const std::function<bool()>& interrupt, bool at_boundary,
                                    bool& clean_end) {
  bool done = false;
  boost::system::error_code error;
  std::size_t got = 0;
  asio::async_read(socket_, asio::buffer(data, size),
                   [&](const boost::system::error_code& ec, std::size_t n) {
                     error = ec;
                     got = n;
                     done = true;
                   });
  const WaitResult waited = run_until(
      io_, done, deadline,
      [this] {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
      },
      interrupt);
  // A read that completed as the deadline passed keeps its data.
  if (waited == WaitResult::timed_out && error == asio::error::operation_aborted) {
    if (at_boundary && got == 0) throw TimeoutError("timed out waiting for a message");
    throw FramingError("timed out in the middle of a message");
  }
  if (waited == WaitResult::interrupted && error == asio::error::operation_aborted) {
    if (at_boundary && got == 0) throw InterruptedError("interrupted waiting for a message");
    throw FramingError("interrupted in the middle of a message");
  }
  if (error == asio::error::eof) {
    if (at_boundary && got == 0) {
      clean_end = true;
      return;
    }
    throw FramingError("connection closed in the middle of a message");
  }
  if (error) throw FramingError("receive failed: " + error.message());
}

std::optional<std::string> FramedConnection::receive(Deadline deadline,
                                                     const std::function<bool()>& interrupt) {
  std::array<char, 4> header{};
  bool clean_end = false;
  read_exactly(header.data(), header.size(), deadline, interrupt, true, clean_end);
  if (clean_end) return std::nullopt;
  std::uint32_t size = 0;
  for (char byte : header) size = (size << 8) | static_cast<unsigned char>(byte);
  if (size > kMaxPayload) {
    throw FramingError("message of " + std::to_string(size) +
                       " bytes announced, more than the limit of " + std::to_string(kMaxPayload));
  }
  std::string payload(size, '\0');
  // A message that has begun is read to its end: an interrupt here, such as a stop request that
  // came with the header, would lose a whole message and with it the connection.
  read_exactly(payload.data(), payload.size(), deadline, {}, false, clean_end);
  // Acknowledge at once: a peer that sends its small messages with Nagle's algorithm on holds
  // the next one until this side's delayed acknowledgement, 40 ms later. Linux turns quick
  // acknowledgements off again by itself, so they are asked for after every message.
  const int on = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  return payload;
}

void FramedConnection::send(std::string_view payload) {
  const std::string frame = encode_frame(payload);
  boost::system::error_code error;
  asio::write(socket_, asio::buffer(frame), error);
  if (error) throw SendError("send failed: " + error.message());
}

void FramedConnection::shutdown_send() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void FramedConnection::close() {
  boost::system::error_code ignored;
  if (!socket_.is_open()) return;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace brimvault::worker
