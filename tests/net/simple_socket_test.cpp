/*
 * Runs a simple_socket against a peer on the loopback address and checks its framing, its timeouts
 * and what state each failure leaves behind. The fixture connects both ends before a test starts;
 * one end then writes raw bytes and the other must see whole messages, each led by a four-byte
 * length. Where a test installs TestClock through ScopedClock, timeouts of up to 120 seconds pass
 * without real waiting, while the bytes still travel through real sockets. Transfers near the size
 * limit move one end to a second thread, because a blocked end could not be served by the thread
 * it blocks.
 */
#include "net/simple_socket.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/fixtures/loopback_peer.h"
#include "tests/support/fixtures/os.h"

namespace brimvault::win32 {
namespace {

// Builds the wire form of a message: the length as four bytes, highest first, then the payload.
// The length is passed apart from the payload so that a test can announce bytes it never sends:
// frame("", 100001) is just the header 00 01 86 A1.
std::string frame(const std::string& payload, std::uint32_t length) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(length >> 24);
  out[1] = static_cast<char>(length >> 16);
  out[2] = static_cast<char>(length >> 8);
  out[3] = static_cast<char>(length);
  return out + payload;
}

// Announces the true size, so frame("next") is 00 00 00 04 and four letters, eight bytes in all.
std::string frame(const std::string& payload) {
  return frame(payload, static_cast<std::uint32_t>(payload.size()));
}

using Peer = fixtures::LoopbackPeer;

// Time stands still until a wait finds nothing to read; then the whole wait has passed.
class TestClock : public platform::Clock {
 public:
  std::uint32_t tick_count() override { return now; }
  void sleep(std::uint32_t milliseconds) override { now += milliseconds; }
  // The real clock is asked with a zero timeout, so the true state of the socket decides the
  // answer and only the passing of time is simulated. The wait is recorded first, which lets a
  // test see even those that fail.
  int wait_readable(platform::SocketHandle s, long seconds, long microseconds,
                    bool& readable) override {
    // Both parts are folded into milliseconds, 120 s and 0 µs giving 120000; a remainder below
    // 1000 µs is dropped.
    const long milliseconds = seconds * 1000 + microseconds / 1000;
    waits.push_back(milliseconds);
    // The hook gets the index of the wait just recorded, 0 for the first, and runs before the
    // poll, so it can move time on in the middle of a receive.
    if (on_wait) on_wait(waits.size() - 1);
    if (fail_with != 0) return fail_with;
    const int code = platform::system_clock().wait_readable(s, 0, 0, readable);
    // Data that is already there costs no time. The unsigned sum wraps at 2^32 as a tick count
    // does.
    if (code == 0 && !readable) now += static_cast<std::uint32_t>(milliseconds);
    return code;
  }

  std::uint32_t now = 0;
  std::vector<long> waits;
  std::function<void(std::size_t)> on_wait;
  // Any value but 0 is returned as the error code of each wait, before the socket is looked at.
  int fail_with = 0;
};

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Connecting first works on a single thread because the system completes the handshake for a
    // listening socket before accept is called.
    socket_.connect("127.0.0.1", peer_.port(), 1);
    peer_.accept();
  }

  Peer peer_;
  // Declared after the peer and so destroyed before it.
  simple_socket socket_;
};

// Turns the outcome of a call into one string, so that a single comparison checks both class and
// text. Classes derived from Error match as well; other standard exceptions come back with a
// prefix that makes the comparison fail but still shows their text.
template <typename Error, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong class: ") + e.what();
  }
  return "no exception";
}

TEST_F(SocketTest, EmptyPayloadIsAHeaderAlone) {
  // The count returned includes the header, so an empty payload gives 0 + 4.
  EXPECT_EQ(socket_.send(""), 4);
  EXPECT_EQ(peer_.read_bytes(4), std::string(4, '\0'));

  // Both frames go out in one write, so the first receive must stop right after the empty one or
  // the second would start at the wrong byte.
  peer_.send_bytes(frame("") + frame("next"));
  std::string out = "old";
  EXPECT_EQ(socket_.receive(out, 120000), "");
  EXPECT_EQ(socket_.receive(out, 120000), "next");
}

TEST_F(SocketTest, LargestFrameGoesOutWholeAndALargerOneNotAtAll) {
  // The sender's limit counts the header: 99996 + 4 = 100000 bytes.
  const std::string largest(99996, 'x');
  std::string received;
  // The reader must already be running, since send may block until the other side makes room.
  std::thread reader([&] { received = peer_.read_bytes(100000); });
  EXPECT_EQ(socket_.send(largest), 100000);
  reader.join();
  EXPECT_EQ(received, frame(largest));

  EXPECT_EQ(error_of<simple_socket_error>([&] { socket_.send(std::string(99997, 'y')); }),
            "simple_socket::send: Tried to send too much data at once.");
  // If any byte of the refused frame had gone out, it would stand before this one and the next
  // nine bytes would differ.
  socket_.send("after");
  EXPECT_EQ(peer_.read_bytes(9), frame("after"));
}

TEST_F(SocketTest, ReceivesUpToTheLimitAndRefusesMore) {
  // Here the limit is on the payload alone, so 100000 bytes are accepted and the frame is 100004
  // bytes long.
  std::string payload(100000, '\0');
  // The pattern repeats only every 256 bytes, so lost or swapped pieces show up unless they are
  // shifted by a multiple of that.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::thread writer([&] { peer_.send_bytes(frame(payload)); });
  std::string out;
  socket_.receive(out, 120000);
  writer.join();
  EXPECT_EQ(out, payload);

  // The header alone is enough to be refused; no payload follows it.
  peer_.send_bytes(frame("", 100001));
  out = "kept";
  EXPECT_EQ(error_of<simple_socket_error>([&] { socket_.receive(out, 120000); }),
            "simple_socket::receive: Invalid packet size (given 100001)");
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(socket_.connected());
}

TEST_F(SocketTest, NegativeTimeoutBlocksWithoutWaiting) {
  TestClock clock;
  platform::ScopedClock scoped(clock);
  std::thread writer([&] {
    // The 19 bytes are cut inside the header and again inside the payload: 2 bytes, then 5 (the
    // rest of the header and three letters), then 12.
    const std::string bytes = frame("in three pieces");
    peer_.send_bytes(bytes.substr(0, 2));
    peer_.send_bytes(bytes.substr(2, 5));
    peer_.send_bytes(bytes.substr(7));
  });
  std::string out;
  socket_.receive(out, -1);
  writer.join();
  EXPECT_EQ(out, "in three pieces");
  // With a negative timeout the clock is not consulted at all, so nothing was recorded.
  EXPECT_TRUE(clock.waits.empty());
}

TEST_F(SocketTest, HeaderThenSilenceTimesOutOnTheOneCutOff) {
  TestClock clock;
  platform::ScopedClock scoped(clock);
  clock.on_wait = [&](std::size_t index) {
    // One second passes before the header is found, which leaves 119 of the 120 seconds for the
    // payload.
    if (index == 0) clock.now += 1000;
  };
  peer_.send_bytes(frame("", 10));
  std::string out = "kept";
  EXPECT_EQ(error_of<simple_socket_timeout_error>([&] { socket_.receive(out, 120000); }),
            "simple_socket: Timed out waiting for data.");
  // The wait for the message, then the wait for the rest of it: within the first 120 s, not a
  // fresh one.
  EXPECT_EQ(clock.waits, (std::vector<long>{120000, 119000}));
  // 1000 ms from the hook plus the 119000 ms of the wait that found nothing; the first wait found
  // the header and added no time.
  EXPECT_EQ(clock.now, 120000u);
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(socket_.connected());
}

TEST_F(SocketTest, TimedOutMessageIsResumedByTheNextReceive) {
  const std::string bytes = frame("helloworld");
  const struct {
    // How many of the frame's 14 bytes arrive before the timeout: none, half the header, the
    // header alone, or the header and five letters. Only the first case gets the message about the
    // header, because there no byte had arrived.
    std::size_t sent_first;
    const char* message;
  } cases[] = {
      {0, "simple_socket: Timed out waiting for header packet to arrive."},
      {2, "simple_socket: Timed out waiting for data."},
      {4, "simple_socket: Timed out waiting for data."},
      {9, "simple_socket: Timed out waiting for data."},
  };
  TestClock clock;
  platform::ScopedClock scoped(clock);
  // All cases share one connection, so each must end exactly at a frame boundary for the next to
  // work.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_first);
    peer_.send_bytes(bytes.substr(0, c.sent_first));
    std::string out;
    EXPECT_EQ(error_of<simple_socket_timeout_error>([&] { socket_.receive(out, 5000); }),
              c.message);
    EXPECT_TRUE(socket_.connected());
    // The missing rest and a second frame arrive together. The resumed receive must add to the
    // bytes it kept and leave the second frame alone.
    peer_.send_bytes(bytes.substr(c.sent_first) + frame("then"));
    EXPECT_EQ(socket_.receive(out, 5000), "helloworld");
    EXPECT_EQ(socket_.receive(out, 5000), "then");
  }
}

TEST_F(SocketTest, TickWrapAroundKeepsTheCutOff) {
  TestClock clock;
  platform::ScopedClock scoped(clock);
  // The cut-off itself wraps: 0xFFFFFF00 + 1000 is 0x2E8. Comparing it with the tick count
  // directly would end the wait at once.
  clock.now = 0xFFFFFF00u;
  clock.on_wait = [&](std::size_t index) {
    if (index == 0) clock.now += 0x200;  // wraps to 0x100
  };
  // The header and four of the eight letters, so the second wait is for the rest of the payload.
  peer_.send_bytes(frame("abcdefgh").substr(0, 8));
  std::string out;
  EXPECT_EQ(error_of<simple_socket_timeout_error>([&] { socket_.receive(out, 1000); }),
            "simple_socket: Timed out waiting for data.");
  // 0x200 is 512 ms, which leaves 488 of the 1000.
  EXPECT_EQ(clock.waits, (std::vector<long>{1000, 1000 - 0x200}));
  EXPECT_EQ(clock.now, 0xFFFFFF00u + 1000u);
}

TEST_F(SocketTest, FailedWaitKeepsTheConnection) {
  TestClock clock;
  platform::ScopedClock scoped(clock);
  // The wait fails before anything is read, so the stream is still at a frame boundary and the
  // connection can stay open.
  clock.fail_with = 10038;
  std::string out;
  EXPECT_EQ(error_of<simple_socket_error>([&] { socket_.receive(out, 120000); }),
            "select: Operation on socket failed: WSAError code 10038");
  EXPECT_TRUE(socket_.connected());
}

TEST_F(SocketTest, PeerGoneClosesTheObject) {
  const struct {
    // Two bytes end inside the header and six end two letters into the payload; the last case
    // sends nothing and resets.
    std::string sent;
    bool reset;
    const char* message;
  } cases[] = {
      {frame("abcd").substr(0, 2), false,
       "simple_socket::receive: socket was disconnected while reading header."},
      {frame("abcd").substr(0, 6), false,
       "simple_socket::receive: socket was disconnected while reading data."},
      {"", true, "recv: socket error trying to receive data: WSAError code 10054"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Wine reads a reset as a close.
    if (c.reset && fixtures::under_wine()) continue;
    // Each case needs its own pair, because the failure closes the socket under test.
    Peer peer;
    simple_socket socket;
    socket.connect("127.0.0.1", peer.port(), 1);
    peer.accept();
    peer.send_bytes(c.sent);
    c.reset ? peer.reset() : peer.close();
    std::string out = "kept";
    EXPECT_EQ(error_of<simple_socket_error>([&] { socket.receive(out, 120000); }), c.message);
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(socket.connected());
    // Later calls are refused by the object's own check, with a text that differs from the first
    // failure.
    EXPECT_EQ(error_of<simple_socket_error>([&] { socket.send("x"); }),
              "simple_socket: send called while not connected.");
    EXPECT_EQ(error_of<simple_socket_error>([&] { socket.receive(out, 120000); }),
              "simple_socket: receive while not connected.");
  }
}

TEST_F(SocketTest, FailedSendReportsTheCodeAndKeepsTheConnection) {
  peer_.reset();
  // Starts as the text error_of gives for success, so the loop runs until a send fails, three
  // times at most.
  std::string message = "no exception";
  // The reset may land just after the first send has been queued.
  for (int attempt = 0; attempt < 3 && message == "no exception"; ++attempt) {
    message = error_of<simple_socket_error>([&] { socket_.send("after the reset"); });
  }
  EXPECT_EQ(message, "send: error trying to send data: WSAError code 10054");
  // Unlike a failed receive, a failed send leaves the object connected.
  EXPECT_TRUE(socket_.connected());
}

TEST_F(SocketTest, DisconnectErrorsHaveTheirOwnClass) {
  peer_.close();
  std::string out;
  // PeerGoneClosesTheObject catches this same text as simple_socket_error; here the narrower class
  // is asked for.
  EXPECT_EQ(error_of<simple_socket_disconnect_error>([&] { socket_.receive(out, -1); }),
            "simple_socket::receive: socket was disconnected while reading header.");
}

TEST_F(SocketTest, SecondConnectKeepsTheFirstConnection) {
  EXPECT_EQ(error_of<simple_socket_error>([&] { socket_.connect("127.0.0.1", peer_.port(), 1); }),
            "simple_socket::connect: Already connected.");
  // The first stream must still carry a whole frame after the refusal, 4 + 5 bytes.
  socket_.send("still");
  EXPECT_EQ(peer_.read_bytes(9), frame("still"));
}

TEST(SimpleSocketTest, ConnectRefusesBadArguments) {
  // The first two rows use a valid protocol and the last two a valid address, so each refusal has
  // one cause. A host name is refused, not looked up.
  const struct {
    const char* ip;
    int protocol;
    const char* message;
  } cases[] = {
      {"255.255.255.255", 1,
       "simple_socket::connect: Invalid IP address specified, 255.255.255.255"},
      {"localhost", 1, "simple_socket::connect: Invalid IP address specified, localhost"},
      {"127.0.0.1", 3, "socket: Invalid protocol id"},
      {"127.0.0.1", 0, "socket: Invalid protocol id"},
  };
  // One object serves all rows, so a refusal must not keep the next attempt from being judged
  // afresh.
  simple_socket socket;
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<simple_socket_error>([&] { socket.connect(c.ip, 1, c.protocol); }),
              c.message);
    EXPECT_FALSE(socket.connected());
  }
}

TEST(SimpleSocketTest, RefusedConnectClosesAndAllowsAnotherTry) {
  int closed_port = 0;
  {
    Peer gone;
    // The port is taken from a peer that is then destroyed, so nothing listens there when the
    // connect is made.
    closed_port = gone.port();
  }
  simple_socket socket;
  EXPECT_EQ(error_of<simple_socket_could_not_connect_error>(
                [&] { socket.connect("127.0.0.1", closed_port, 1); }),
            "connect: Failed to connect to server at port " + std::to_string(closed_port));
  EXPECT_FALSE(socket.connected());

  Peer peer;
  // The same object is used again, which shows that the failed attempt left nothing behind that
  // blocks a new one.
  socket.connect("127.0.0.1", peer.port(), 1);
  peer.accept();
  EXPECT_EQ(socket.send("ok"), 6);
  EXPECT_EQ(peer.read_bytes(6), frame("ok"));
}

TEST(SimpleSocketTest, NotConnectedObjectRefusesTraffic) {
  simple_socket socket;
  std::string out;
  EXPECT_EQ(error_of<simple_socket_error>([&] { socket.send("x"); }),
            "simple_socket: send called while not connected.");
  EXPECT_EQ(error_of<simple_socket_error>([&] { socket.receive(out, 120000); }),
            "simple_socket: receive while not connected.");
  // Closing an object that never connected must not throw.
  socket.close(true);
}

#if !defined(_WIN32)
// Whether the thread `tid` of this process sleeps in a system call.
bool sleeping(pid_t tid) {
  // Zero means the sender has not yet stored its id.
  if (tid == 0) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line(std::istreambuf_iterator<char>(stat), {});
  // The thread's name stands in brackets before the state and may contain brackets itself, so the
  // search runs from the end. A file that cannot be read gives an empty line and the answer false.
  const auto end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && line.compare(end_of_name, 3, ") S") == 0;
}

// A signal that reaches a sender blocked for buffer space makes the kernel return a short
// count; the rest of the frame must still follow, or the stream loses its framing.
TEST(SimpleSocketTest, ShortSendGoesOnWithTheRestOfTheFrame) {
  Peer peer;
  // Small buffers make the 100000-byte frame too large to fit, so send has to block partway.
  peer.shrink_buffers();
  simple_socket socket;
  socket.connect("127.0.0.1", peer.port(), 1);
  peer.accept();

  struct sigaction interrupt {};
  struct sigaction previous {};
  // An empty handler is enough, but there must be one: by default this signal ends the process.
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);

  std::string payload(99996, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
  std::atomic<pid_t> sender_tid{0};
  std::atomic<bool> done{false};
  std::string outcome;
  std::thread sender([&] {
    // Stored before send starts, so the main thread can watch this thread's state.
    sender_tid = ::gettid();
    try {
      outcome = std::to_string(socket.send(payload));
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    // Set on failure too, or the loop that waits for the sender might not end. The outcome string
    // is read only after the join.
    done = true;
  });
  // Part of the frame is out and the sender waits in send for the rest to find room.
  while (!done && !(peer.bytes_waiting() > 0 && sleeping(sender_tid))) std::this_thread::yield();
  const bool interrupted = !done;
  // Aimed at the sending thread, since a signal to the whole process could be handled by another
  // one.
  if (interrupted) ::pthread_kill(sender.native_handle(), SIGUSR1);
  std::string received;
  // Reading starts only after the signal; earlier it would have made room and woken the sender
  // before it could be interrupted.
  std::thread reader([&] { received = peer.read_bytes(100000); });
  sender.join();
  socket.close(true);  // a sender that gave up must not leave the reader waiting
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(interrupted) << "the whole frame fit the socket buffers";
  EXPECT_EQ(outcome, "100000");
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 100000 bytes of data.
  EXPECT_TRUE(received == frame(payload)) << received.size() << " bytes arrived";
}
#endif

TEST(SimpleSocketTest, EachObjectHoldsItsOwnShareOfWinsock) {
  // Counts are compared with this starting value, so other users in the process do not matter.
  const int before = platform::socket_users();
  {
    simple_socket first;
    {
      simple_socket second;
      EXPECT_EQ(platform::socket_users(), before + 2);
    }
    EXPECT_EQ(platform::socket_users(), before + 1);
  }
  EXPECT_EQ(platform::socket_users(), before);
}

}  // namespace
}  // namespace brimvault::win32
