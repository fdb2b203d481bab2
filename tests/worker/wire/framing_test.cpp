/*
 * Runs FramedConnection over real loopback TCP sockets against a plain peer that can send whole
 * messages or raw bytes. A message is a four-byte big-endian length followed by its payload. The
 * tests cover round trips up to the limit, the exact length bytes, and what receive does when the
 * stream ends, a deadline passes or an interrupt holds. Link builds both ends; a second thread is
 * used only for the round trips.
 */
#include "worker/wire/framing.h"

#include "tests/worker/peer.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

namespace brimvault::worker {
namespace {

using boost::asio::ip::tcp;

// A FramedConnection on one end of a loopback connection and a plain peer on the other.
struct Link {
  // Both contexts are declared before the connection and the peer, so they are destroyed after
  // them; a socket must not outlive its context.
  boost::asio::io_context io;
  boost::asio::io_context peer_io;
  std::unique_ptr<FramedConnection> connection;
  std::unique_ptr<test::Peer> peer;

  Link() {
    // Port 0 lets the system pick a free port, which local_endpoint then reports, so tests running
    // side by side do not collide.
    tcp::acceptor acceptor(peer_io, {boost::asio::ip::address_v4::loopback(), 0});
    tcp::socket client(io);
    // Connecting before accepting works on one thread because the listening socket queues the
    // finished connection until accept takes it.
    client.connect(acceptor.local_endpoint());
    peer = std::make_unique<test::Peer>(acceptor.accept());
    connection = std::make_unique<FramedConnection>(io, std::move(client));
  }
};

TEST(WorkerFraming, RoundTripsPayloadsUpToTheLimit) {
  // 99996 bytes plus the four-byte length make a frame of exactly 100000 bytes; the last payload
  // is the largest allowed.
  const std::string payloads[] = {"", "QuorvaneStartup", "caf\xc3\xa9 \xe2\x82\xac",
                                  std::string(99996, 'x'), std::string(kMaxPayload, 'y')};
  for (const std::string& payload : payloads) {
    Link link;
    std::optional<std::string> echoed;
    // The peer reads on its own thread, since a large send may block until the other end drains
    // the socket buffers.
    std::thread peer([&] {
      echoed = link.peer->receive();
      link.peer->send(*echoed);
    });
    link.connection->send(payload);
    const std::optional<std::string> back = link.connection->receive(std::nullopt);
    // The thread writes echoed, so it must be joined before the checks read it.
    peer.join();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(*echoed, payload);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), payload.size());
    EXPECT_EQ(*back, payload);
  }
}

TEST(WorkerFraming, AnInterruptWaitsForTheNextMessageNotInsideOne) {
  Link link;
  const std::string frame = encode_frame("SUCCESS");
  // These four bytes are the length alone, so receive gets past it and then has to wait for the
  // payload.
  link.peer->send_raw(frame.substr(0, 4));
  // The payload follows once the length has been read (a handler queued behind the length's),
  // and the interrupt holds from the second look on, when the payload is awaited.
  int looks = 0;
  const auto interrupt = [&] {
    if (++looks == 1) {
      boost::asio::post(link.io, [&] { link.peer->send_raw(frame.substr(4)); });
    }
    return looks > 1;
  };
  EXPECT_EQ(link.connection->receive(std::nullopt, interrupt), "SUCCESS");
  // The counter is already above 1 and no message has begun, so the same interrupt now takes
  // effect.
  EXPECT_THROW(link.connection->receive(std::nullopt, interrupt), InterruptedError);
}

TEST(WorkerFraming, EncodesTheLengthBigEndian) {
  EXPECT_EQ(encode_frame(""), std::string(4, '\0'));
  // 0x0102 is 258, hence the bytes 0, 0, 1, 2. The explicit size keeps the string from ending at
  // its first zero byte.
  EXPECT_EQ(encode_frame(std::string(0x0102, 'a')).substr(0, 4), std::string("\0\0\x01\x02", 4));
  EXPECT_THROW(encode_frame(std::string(kMaxPayload + 1, 'z')), FramingError);
}

TEST(WorkerFraming, ReportsHowTheStreamEnded) {
  struct Case {
    std::string bytes;  // what the peer sends before it closes
    bool clean;         // closed between messages
    std::string error;
  };
  // The bad streams stop inside the length, stop two bytes into a five-byte payload, or announce
  // 0x000186A1, which is 100001. The literal is split before "ab" because a and b would otherwise
  // be read as more hex digits of \x05.
  const Case cases[] = {
      {"", true, ""},
      {std::string("\0\0", 2), false, "connection closed in the middle of a message"},
      {std::string("\0\0\0\x05"
                   "ab",
                   6),
       false, "connection closed in the middle of a message"},
      {std::string("\0\x01\x86\xa1", 4), false,
       "message of 100001 bytes announced, more than the limit of 100000"},
  };
  for (const Case& c : cases) {
    Link link;
    link.peer->send_raw(c.bytes);
    link.peer->close();
    if (c.clean) {
      EXPECT_FALSE(link.connection->receive(std::nullopt).has_value());
      continue;
    }
    try {
      link.connection->receive(std::nullopt);
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const FramingError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The module's side sets the option in its platform layer; this is the worker's side.
TEST(WorkerFraming, TakesTheSocketWithNagleOff) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  // The descriptor is read before the move, after which accepted no longer holds it; it stays open
  // as long as connection does.
  const int fd = accepted.native_handle();
  FramedConnection connection(io, std::move(accepted));
  int on = 0;
  socklen_t size = sizeof on;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
  EXPECT_NE(on, 0);
}

TEST(WorkerFraming, AnExpiredDeadlineTimesOutAndKeepsTheConnection) {
  Link link;
  const Deadline past = std::chrono::steady_clock::now();
  EXPECT_THROW(link.connection->receive(past), TimeoutError);
  // The timeout must neither close the socket nor lose the place in the stream, so a message sent
  // afterwards arrives whole.
  link.peer->send("late");
  EXPECT_EQ(link.connection->receive(std::nullopt), "late");
}

}  // namespace
}  // namespace brimvault::worker
