// Test helpers for the farm link: a clock whose waits time out on request, and the worker's end
// of a loopback connection.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace brimvault::farm_test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Time stands still except where a wait is told to time out or the code sleeps; real waits
// poll in short slices so that a time-out armed later is still seen.
class TestClock : public platform::Clock {
 public:
  std::uint32_t tick_count() override { return now_; }
  void sleep(std::uint32_t milliseconds) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(milliseconds);
    now_ += milliseconds;
  }
  int wait_readable(platform::SocketHandle s, long seconds, long microseconds,
                    bool& readable) override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (armed_ > 0) {
          --armed_;
          ++taken_;
          waited_seconds_.push_back(seconds);
          now_ += static_cast<std::uint32_t>(seconds * 1000 + microseconds / 1000);
          readable = false;
          changed_.notify_all();
          return 0;
        }
      }
      const int rc = platform::system_clock().wait_readable(s, 0, 2000, readable);
      if (rc != 0 || readable) return rc;
    }
  }

  /// Makes the next `count` waits time out at once; returns after they have.
  void time_out_next_waits(int count) {
    std::unique_lock lock(mutex_);
    const int target = taken_ + count;
    armed_ += count;
    changed_.wait(lock, [&] { return taken_ >= target; });
  }
  std::vector<std::uint32_t> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::vector<long> waited_seconds() {
    std::lock_guard lock(mutex_);
    return waited_seconds_;
  }
  std::uint32_t now() const { return now_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<std::uint32_t> now_{5000};
  int armed_ = 0;
  int taken_ = 0;
  std::vector<std::uint32_t> sleeps_;
  std::vector<long> waited_seconds_;
};

// The worker's side of one connection, run on its own thread.
class Peer {
 public:
  Peer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  int port() const { return acceptor_.local_endpoint().port(); }

  void accept() { socket_ = acceptor_.accept(); }
  std::string read() {
    std::uint8_t header[4];
    asio::read(socket_, asio::buffer(header));
    const std::uint32_t length =
        (std::uint32_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    std::string payload(length, '\0');
    asio::read(socket_, asio::buffer(payload));
    return payload;
  }
  /// True when the module has closed the connection.
  bool at_end() {
    char byte;
    boost::system::error_code error;
    asio::read(socket_, asio::buffer(&byte, 1), error);
    return error == asio::error::eof;
  }
  void write(const std::string& payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)};
    frame += payload;
    asio::write(socket_, asio::buffer(frame));
  }
  void close() { socket_.close(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket socket_{io_};
};

}  // namespace brimvault::farm_test
