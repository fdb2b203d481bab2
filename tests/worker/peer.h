// A plain blocking socket that speaks the module's framing, written apart from the worker's own
// framing so that the tests check one against the other.
// Errors: a failed connect or send throws boost::system::system_error; a receive on a closed or
// broken link gives no message.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brimvault::worker::test {

class Peer {
 public:
  explicit Peer(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  static Peer connect(boost::asio::io_context& io, std::uint16_t port) {
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    return Peer(std::move(socket));
  }

  void send_raw(const std::string& bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes));
  }

  void send(const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    const std::string header = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)};
    send_raw(header + text);
  }

  // The next message, or nothing once the other side has closed.
  std::optional<std::string> receive() {
    unsigned char header[4];
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::buffer(header), ec);
    if (ec) return std::nullopt;
    const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | header[3];
    std::string text(n, '\0');
    boost::asio::read(socket_, boost::asio::buffer(text), ec);
    if (ec) return std::nullopt;
    return text;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace brimvault::worker::test
