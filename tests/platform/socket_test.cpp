/*
 * Tests the socket layer against a raw loopback peer that calls the OS directly, so a mistake in
 * the layer cannot hide behind the same mistake on the other end. The fixture starts the socket
 * library before each test and closes the test's handle before releasing it. Connected tests
 * create a listening peer, join it through connect(), and then send, close or reset from either
 * side. Failures are expected as Windows socket error codes on every platform.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/error_codes.h"
#include "tests/support/fixtures/os.h"

namespace bp = brimvault::platform;

namespace {

#if defined(_WIN32)
using RawSocket = SOCKET;
constexpr RawSocket kNoSocket = INVALID_SOCKET;
void close_raw(RawSocket s) {
  ::closesocket(s);
}
#else
using RawSocket = int;
constexpr RawSocket kNoSocket = -1;
void close_raw(RawSocket s) {
  ::close(s);
}
#endif

// A raw loopback peer on an ephemeral port, written against the OS directly. Its users hold
// the socket library started.
class Peer {
 public:
  // Port 0 in the zeroed address lets the OS choose a free port, which getsockname then reads
  // back. With listening false the port is held but takes no connections, so connecting to it is
  // refused.
  explicit Peer(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  // Closes the accepted connection, if one is still open, and then the bound socket.
  ~Peer() {
    if (client_ != kNoSocket) close_raw(client_);
    close_raw(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t port() const { return port_; }
  bool accept() { return (client_ = ::accept(fd_, nullptr, nullptr)) != kNoSocket; }
  // Ends the accepted connection. Lingering switched on with a zero timeout makes the close send a
  // reset; without it the other end sees an orderly end of stream.
  void close_client(bool reset) {
    if (reset) {
      const linger abort{1, 0};
      ::setsockopt(client_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                   sizeof abort);
    }
    close_raw(client_);
    // Keeps the destructor from closing the same socket a second time.
    client_ = kNoSocket;
  }
  RawSocket client() const { return client_; }

 private:
  RawSocket fd_;
  RawSocket client_ = kNoSocket;
  std::uint16_t port_ = 0;
};

// The address comes back in network byte order, the form socket_connect is given throughout these
// tests.
std::uint32_t loopback() {
  return *bp::parse_ipv4("127.0.0.1");
}

// Holds one library user for the length of each test. A test that closes handle_ itself must set
// it back to kInvalidSocket, or TearDown closes it again.
class SocketTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(bp::socket_startup(), 0); }
  void TearDown() override {
    if (handle_ != bp::kInvalidSocket) bp::socket_close(handle_);
    bp::socket_cleanup();
  }
  // Opens a stream socket connected to the peer, and accepts it there.
  void connect(Peer& peer) {
    handle_ = bp::socket_open(bp::SocketType::stream);
    ASSERT_NE(handle_, bp::kInvalidSocket);
    // One thread is enough here: the listening peer's backlog completes the connection before
    // accept() is called.
    ASSERT_EQ(bp::socket_connect(handle_, loopback(), peer.port()), 0);
    ASSERT_TRUE(peer.accept());
  }
  bp::SocketHandle handle_ = bp::kInvalidSocket;
};

TEST(SocketStartupTest, CountsUsersAndRefusesCallsBeforeStartup) {
  // The checks below need a library with no users, so every earlier test in the program must have
  // balanced its startups.
  ASSERT_EQ(bp::socket_users(), 0);
  EXPECT_EQ(bp::socket_open(bp::SocketType::stream), bp::kInvalidSocket);
  EXPECT_EQ(bp::socket_last_error(), bp::kWsaNotInitialised);
  bool readable = true;
  EXPECT_EQ(bp::socket_send(0, "x", 1), -1);
  // Wine checks the handle first and answers 10038.
  if (!brimvault::fixtures::under_wine()) {
    EXPECT_EQ(bp::socket_last_error(), bp::kWsaNotInitialised);
    EXPECT_EQ(bp::socket_wait_readable(0, 0, 0, readable), bp::kWsaNotInitialised);
  }

  ASSERT_EQ(bp::socket_startup(), 0);
  ASSERT_EQ(bp::socket_startup(), 0);
  EXPECT_EQ(bp::socket_users(), 2);
  // Two startups and one cleanup leave a single user, which is enough for sockets to keep opening.
  bp::socket_cleanup();
  const bp::SocketHandle s = bp::socket_open(bp::SocketType::datagram);
  EXPECT_NE(s, bp::kInvalidSocket) << "one user is left";
  EXPECT_EQ(bp::socket_close(s), 0);
  bp::socket_cleanup();
  EXPECT_EQ(bp::socket_users(), 0);
  // A cleanup with no users left is refused, and the count stays at 0 instead of going negative.
  bp::socket_cleanup();
  EXPECT_EQ(bp::socket_users(), 0);
  EXPECT_EQ(bp::socket_last_error(), bp::kWsaNotInitialised);
}

TEST(ParseIpv4Test, FollowsInetAddr) {
  // The last text is built with an explicit length of 12, so the NUL and the junk after it reach
  // the parser. Stopping at the NUL would wrongly accept 1.2.3.4.
  const struct {
    std::string text;
    std::optional<std::uint32_t> address;
  } cases[] = {
      {"127.0.0.1", htonl(0x7F000001)},
      {"10.1.2.3", htonl(0x0A010203)},
      {"255.255.255.255", std::nullopt},  // INADDR_NONE, as on Windows
      {"256.1.1.1", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {std::string("1.2.3.4\0junk", 12), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bp::parse_ipv4(c.text), c.address) << c.text;
}

TEST_F(SocketTest, RefusedPortGives10061) {
  // Holding the port keeps other programs from listening on it while the connection is tried.
  Peer bound_only(false);
  handle_ = bp::socket_open(bp::SocketType::stream);
  ASSERT_NE(handle_, bp::kInvalidSocket);
  EXPECT_EQ(bp::socket_connect(handle_, loopback(), bound_only.port()), bp::kWsaEconnrefused);
  EXPECT_EQ(bp::socket_last_error(), bp::kWsaEconnrefused);
  // Wine has message texts of its own.
  if (brimvault::fixtures::under_wine()) return;
  EXPECT_EQ(bp::system_message(bp::kWsaEconnrefused),
            "No connection could be made because the target machine actively refused it.\r\n");
}

TEST_F(SocketTest, MovesBytesBothWaysAndSeesTheClose) {
  Peer peer(true);
  connect(peer);
  EXPECT_EQ(bp::socket_send(handle_, "hello", 5), 5);
  char got[8] = {};
  // MSG_WAITALL waits for all 5 bytes, since a stream may deliver them in pieces.
  ASSERT_EQ(::recv(peer.client(), got, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(got, 5), "hello");

  ASSERT_EQ(::send(peer.client(), "abc", 3, 0), 3);
  bool readable = false;
  EXPECT_EQ(bp::socket_wait_readable(handle_, 5, 0, readable), 0);
  EXPECT_TRUE(readable);
  // The buffer has room for 8 bytes, but a receive returns what has arrived, here 3.
  EXPECT_EQ(bp::socket_recv(handle_, got, sizeof got), 3);
  EXPECT_EQ(std::string(got, 3), "abc");

  peer.close_client(false);
  EXPECT_EQ(bp::socket_wait_readable(handle_, 5, 0, readable), 0);
  EXPECT_TRUE(readable) << "a closed connection reads as readable, as with select";
  // Zero marks an orderly close; errors return -1.
  EXPECT_EQ(bp::socket_recv(handle_, got, sizeof got), 0);
}

// A status line and the reply after it must not wait for the worker's delayed acknowledgement.
TEST_F(SocketTest, StreamSocketsHaveNagleOff) {
  Peer peer(true);
  connect(peer);
  // Starts at 0 so that a non-zero value can only have come from getsockopt.
  int on = 0;
  socklen_t size = sizeof on;
  ASSERT_EQ(::getsockopt(static_cast<RawSocket>(handle_), IPPROTO_TCP, TCP_NODELAY,
                         reinterpret_cast<char*>(&on), &size),
            0);
  EXPECT_NE(on, 0);
}

TEST_F(SocketTest, WaitEndsUnreadableAfterItsTimeout) {
  Peer peer(true);
  connect(peer);
  // Starts out true, so the check proves that the call writes false on a timeout. It is set again
  // before the second wait for the same reason.
  bool readable = true;
  EXPECT_EQ(bp::socket_wait_readable(handle_, 0, 0, readable), 0);
  EXPECT_FALSE(readable);
  readable = true;
  EXPECT_EQ(bp::socket_wait_readable(handle_, 0, 2000, readable), 0);
  EXPECT_FALSE(readable);
  // A negative wait is an invalid argument, not an endless wait.
  EXPECT_EQ(bp::socket_wait_readable(handle_, -1, 0, readable), bp::kWsaEinval);
}

TEST_F(SocketTest, SystemClockWaitIsTheSocketWait) {
  Peer peer(true);
  connect(peer);
  ASSERT_EQ(::send(peer.client(), "x", 1, 0), 1);
  bool readable = false;
  EXPECT_EQ(bp::system_clock().wait_readable(handle_, 5, 0, readable), 0);
  EXPECT_TRUE(readable);
}

TEST_F(SocketTest, ResetByPeerGives10054) {
  if (brimvault::fixtures::under_wine()) GTEST_SKIP() << "Wine reads a reset as a close";
  Peer peer(true);
  connect(peer);
  peer.close_client(true);
  char got[4];
  EXPECT_EQ(bp::socket_recv(handle_, got, sizeof got), -1);
  EXPECT_EQ(bp::socket_last_error(), bp::kWsaEconnreset);
}

TEST_F(SocketTest, SendToClosedPeerFailsWithoutSigpipe) {
#if !defined(_WIN32)
  // With the default action a SIGPIPE would end this test program.
  std::signal(SIGPIPE, SIG_DFL);
#endif
  Peer peer(true);
  connect(peer);
  peer.close_client(false);
  long sent = 0;
  // The first sends can still succeed, because the bytes are accepted locally before the closed
  // peer answers with a reset. The loop repeats until a send returns -1, with 1000 tries as its
  // bound.
  for (int i = 0; i < 1000 && sent >= 0; ++i) sent = bp::socket_send(handle_, "x", 1);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(bp::socket_last_error(), bp::kWsaEconnreset);
}

TEST_F(SocketTest, ShutDownSocketRefusesSendAndReceiveWith10058) {
  Peer peer(true);
  connect(peer);
  // One shutdown ends both directions, so the receive below fails with an error where a peer's
  // close would give 0.
  ASSERT_EQ(bp::socket_shutdown(handle_), 0);
  EXPECT_EQ(bp::socket_send(handle_, "x", 1), -1);
  EXPECT_EQ(bp::socket_last_error(), bp::kWsaEshutdown);
  char got[4];
  EXPECT_EQ(bp::socket_recv(handle_, got, sizeof got), -1);
  EXPECT_EQ(bp::socket_last_error(), bp::kWsaEshutdown);
}

TEST_F(SocketTest, UnconnectedAndForeignHandlesFail) {
  handle_ = bp::socket_open(bp::SocketType::stream);
  ASSERT_NE(handle_, bp::kInvalidSocket);
  char got[4];
  EXPECT_EQ(bp::socket_recv(handle_, got, sizeof got), -1);
  EXPECT_EQ(bp::socket_last_error(), bp::kWsaEnotconn);
  EXPECT_EQ(bp::socket_shutdown(handle_), bp::kWsaEnotconn);

  // A file is not a socket, and closesocket must leave it open.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
#if defined(_WIN32)
  // The layer takes OS handles, so the C runtime's file descriptor has to be converted first.
  const auto not_socket = static_cast<bp::SocketHandle>(::_get_osfhandle(::_fileno(file)));
#else
  const bp::SocketHandle not_socket = ::fileno(file);
#endif
  bool readable = false;
  EXPECT_EQ(bp::socket_send(not_socket, "x", 1), -1);
  EXPECT_EQ(bp::socket_last_error(), bp::kWsaEnotsock);
  // Wine's select answers 10045 for a file.
  if (!brimvault::fixtures::under_wine()) {
    EXPECT_EQ(bp::socket_wait_readable(not_socket, 0, 0, readable), bp::kWsaEnotsock);
  }
  EXPECT_EQ(bp::socket_close(not_socket), bp::kWsaEnotsock);
  EXPECT_EQ(std::fputc('x', file), 'x');
  std::fclose(file);

  EXPECT_EQ(bp::socket_close(-5), bp::kWsaEnotsock);
  EXPECT_EQ(bp::socket_close(handle_), 0);
  // A second close reports that the handle is no longer a socket.
  EXPECT_EQ(bp::socket_close(handle_), bp::kWsaEnotsock);
  // The socket is already closed, so TearDown must skip it.
  handle_ = bp::kInvalidSocket;
}

}  // namespace
