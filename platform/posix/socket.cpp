// Winsock meaning over BSD sockets: the startup count, Winsock error codes for errno, and
// no SIGPIPE (every send passes MSG_NOSIGNAL). Stream sockets are opened with TCP_NODELAY.

#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <string>

#include "platform/error_codes.h"

namespace brimvault::platform {

namespace {

std::atomic<int> g_users{0};
thread_local int t_last_error = 0;

// Handles shut down by socket_shutdown: Windows then answers send and recv with 10058, where
// POSIX gives EPIPE and end-of-stream.
// The count lets the hot path skip the lock while no handle is shut.
std::mutex g_shut_mutex;
std::set<int> g_shut;
std::atomic<std::size_t> g_shut_count{0};

bool is_shut(int fd) {
  if (g_shut_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(g_shut_mutex);
  return g_shut.count(fd) != 0;
}

int fail(int code) {
  t_last_error = code;
  return code;
}

int wsa_code(int error) {
  switch (error) {
    case EINTR:
      return kWsaEintr;
    case EBADF:
    case ENOTSOCK:
      return kWsaEnotsock;
    case EACCES:
    case EPERM:
      return kWsaEacces;
    case EFAULT:
      return kWsaEfault;
    case EMFILE:
    case ENFILE:
      return kWsaEmfile;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EAGAIN:
      return kWsaEwouldblock;
    case EINPROGRESS:
      return kWsaEinprogress;
    case EALREADY:
      return kWsaEalready;
    case EMSGSIZE:
      return kWsaEmsgsize;
    case EPROTOTYPE:
      return kWsaEprototype;
    case EPROTONOSUPPORT:
      return kWsaEprotonosupport;
    case ESOCKTNOSUPPORT:
      return kWsaEsocktnosupport;
    case EAFNOSUPPORT:
      return kWsaEafnosupport;
    case EADDRINUSE:
      return kWsaEaddrinuse;
    case EADDRNOTAVAIL:
      return kWsaEaddrnotavail;
    case ENETDOWN:
      return kWsaEnetdown;
    case ENETUNREACH:
      return kWsaEnetunreach;
    case ENETRESET:
      return kWsaEnetreset;
    case ECONNABORTED:
      return kWsaEconnaborted;
    case ECONNRESET:
      return kWsaEconnreset;
    case ENOBUFS:
    case ENOMEM:
      return kWsaEnobufs;
    case EISCONN:
      return kWsaEisconn;
    case ENOTCONN:
      return kWsaEnotconn;
    case ESHUTDOWN:
      return kWsaEshutdown;
    case ETIMEDOUT:
      return kWsaEtimedout;
    case ECONNREFUSED:
      return kWsaEconnrefused;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return kWsaEhostunreach;
    default:
      return kWsaEinval;
  }
}

// Checks the library is started and the handle is a descriptor; 0 and the fd, or a code.
int check(SocketHandle s, int& fd) {
  if (g_users.load() <= 0) return fail(kWsaNotInitialised);
  if (s < 0 || s > INT_MAX) return fail(kWsaEnotsock);
  fd = static_cast<int>(s);
  return 0;
}

// Windows refuses calls on handles that are not sockets; POSIX would accept a file here.
int check_socket(SocketHandle s, int& fd) {
  if (const int code = check(s, fd)) return code;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return fail(kWsaEnotsock);
  return 0;
}

}  // namespace

int socket_startup() {
  g_users.fetch_add(1);
  return 0;
}

void socket_cleanup() {
  int users = g_users.load();
  while (users > 0 && !g_users.compare_exchange_weak(users, users - 1)) {
  }
  if (users <= 0) t_last_error = kWsaNotInitialised;
}

int socket_users() {
  return g_users.load();
}

int socket_last_error() {
  return t_last_error;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view dotted) {
  // inet_addr reads a C string: text after an embedded NUL would be ignored, so refuse it.
  if (dotted.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(dotted);
  const in_addr_t address = ::inet_addr(text.c_str());
  if (address == INADDR_NONE) return std::nullopt;
  return static_cast<std::uint32_t>(address);
}

SocketHandle socket_open(SocketType type) {
  if (g_users.load() <= 0) {
    fail(kWsaNotInitialised);
    return kInvalidSocket;
  }
  const int kind = type == SocketType::stream ? SOCK_STREAM : SOCK_DGRAM;
  const int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail(wsa_code(errno));
    return kInvalidSocket;
  }
  // Each message goes out in one send; with Nagle's algorithm on, a second small one in a row
  // would wait for the peer's delayed acknowledgement.
  const int on = 1;
  if (type == SocketType::stream &&
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    fail(wsa_code(errno));
    ::close(fd);
    return kInvalidSocket;
  }
  return fd;
}

int socket_connect(SocketHandle s, std::uint32_t address, std::uint16_t port) {
  int fd = -1;
  if (const int code = check(s, fd)) return code;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
  if (errno != EINTR) return fail(wsa_code(errno));
  // An interrupted connect goes on in the background; Windows would simply keep blocking.
  pollfd entry{fd, POLLOUT, 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return fail(wsa_code(errno));
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(wsa_code(errno));
  return error == 0 ? 0 : fail(wsa_code(error));
}

long socket_send(SocketHandle s, const char* data, std::size_t length) {
  const SocketBuffer part{data, length};
  return socket_send_parts(s, std::span(&part, 1));
}

long socket_send_parts(SocketHandle s, std::span<const SocketBuffer> parts) {
  int fd = -1;
  if (check(s, fd) != 0) return -1;
  constexpr std::size_t kMaxParts = 8;
  if (parts.size() > kMaxParts) {
    fail(kWsaEinval);
    return -1;
  }
  iovec vectors[kMaxParts];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    vectors[i] = {const_cast<char*>(parts[i].data), parts[i].length};
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = parts.size();
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      fail(is_shut(fd) ? kWsaEshutdown : kWsaEconnreset);
    } else {
      fail(wsa_code(errno));
    }
    return -1;
  }
}

long socket_recv(SocketHandle s, char* buffer, std::size_t length) {
  int fd = -1;
  if (check(s, fd) != 0) return -1;
  if (is_shut(fd)) {
    fail(kWsaEshutdown);
    return -1;
  }
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, length, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    fail(wsa_code(errno));
    return -1;
  }
}

int socket_wait_readable(SocketHandle s, long seconds, long microseconds, bool& readable) {
  readable = false;
  int fd = -1;
  if (const int code = check_socket(s, fd)) return code;
  if (seconds < 0 || microseconds < 0) return fail(kWsaEinval);
  using std::chrono::steady_clock;
  // Clamp before converting so that a huge time-out cannot overflow the duration.
  constexpr long kMaxSeconds = 100L * 365 * 24 * 3600;
  const auto timeout = std::chrono::seconds(seconds < kMaxSeconds ? seconds : kMaxSeconds) +
                       std::chrono::microseconds(microseconds);
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    const long long ms = left.count() < 0 ? 0 : left.count();
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(wsa_code(errno));
    }
    if (ready == 0) {
      if (ms > INT_MAX) continue;
      return 0;
    }
    if ((entry.revents & POLLNVAL) != 0) return fail(kWsaEnotsock);
    // select reports a closed or failed connection as readable; recv then says what happened.
    readable = (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return 0;
  }
}

int socket_shutdown(SocketHandle s) {
  int fd = -1;
  if (const int code = check(s, fd)) return code;
  if (::shutdown(fd, SHUT_RDWR) != 0) return fail(wsa_code(errno));
  std::lock_guard lock(g_shut_mutex);
  if (g_shut.insert(fd).second) g_shut_count.fetch_add(1, std::memory_order_release);
  return 0;
}

int socket_close(SocketHandle s) {
  int fd = -1;
  if (const int code = check_socket(s, fd)) return code;
  {
    std::lock_guard lock(g_shut_mutex);
    if (g_shut.erase(fd) != 0) g_shut_count.fetch_sub(1, std::memory_order_release);
  }
  // The descriptor is released even when close reports an error, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return fail(wsa_code(errno));
  return 0;
}

}  // namespace brimvault::platform
