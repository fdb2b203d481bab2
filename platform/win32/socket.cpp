// Winsock itself; the startup count is kept here too so that tests can see it. Stream sockets
// are opened with TCP_NODELAY.

#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <climits>
#include <string>

#include "platform/error_codes.h"

namespace brimvault::platform {

namespace {

std::atomic<int> g_users{0};

SOCKET native(SocketHandle s) {
  return static_cast<SOCKET>(s);
}

int fail(int code) {
  WSASetLastError(code);
  return code;
}

int result(int status) {
  return status == 0 ? 0 : WSAGetLastError();
}

int clamp(std::size_t length) {
  return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

}  // namespace

int socket_startup() {
  WSADATA data{};
  const int code = WSAStartup(MAKEWORD(2, 2), &data);
  if (code != 0) return code;
  g_users.fetch_add(1);
  return 0;
}

void socket_cleanup() {
  int users = g_users.load();
  while (users > 0 && !g_users.compare_exchange_weak(users, users - 1)) {
  }
  if (users <= 0) {
    WSASetLastError(kWsaNotInitialised);
    return;
  }
  WSACleanup();
}

int socket_users() {
  return g_users.load();
}

int socket_last_error() {
  return WSAGetLastError();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view dotted) {
  // inet_addr reads a C string: text after an embedded NUL would be ignored, so refuse it.
  if (dotted.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(dotted);
  const unsigned long address = inet_addr(text.c_str());
  if (address == INADDR_NONE) return std::nullopt;
  return static_cast<std::uint32_t>(address);
}

SocketHandle socket_open(SocketType type) {
  const int kind = type == SocketType::stream ? SOCK_STREAM : SOCK_DGRAM;
  // Not inherited, so a child process never holds the farm's connection open.
  const SOCKET s = WSASocketW(AF_INET, kind, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // Each message goes out in one send; with Nagle's algorithm on, a second small one in a row
  // would wait for the peer's delayed acknowledgement.
  const BOOL on = TRUE;
  if (type == SocketType::stream &&
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    const int code = WSAGetLastError();
    closesocket(s);
    WSASetLastError(code);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(s);
}

int socket_connect(SocketHandle s, std::uint32_t address, std::uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  return result(connect(native(s), reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
}

long socket_send(SocketHandle s, const char* data, std::size_t length) {
  const int sent = send(native(s), data, clamp(length), 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

long socket_send_parts(SocketHandle s, std::span<const SocketBuffer> parts) {
  // The same bound as the POSIX layer's, so both refuse the same calls.
  constexpr std::size_t kMaxParts = 8;
  if (parts.size() > kMaxParts) {
    fail(kWsaEinval);
    return -1;
  }
  WSABUF buffers[kMaxParts];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    buffers[i].buf = const_cast<char*>(parts[i].data);
    buffers[i].len = parts[i].length > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(parts[i].length);
  }
  DWORD sent = 0;
  if (WSASend(native(s), buffers, static_cast<DWORD>(parts.size()), &sent, 0, nullptr, nullptr) ==
      SOCKET_ERROR) {
    return -1;
  }
  return static_cast<long>(sent);
}

long socket_recv(SocketHandle s, char* buffer, std::size_t length) {
  const int got = recv(native(s), buffer, clamp(length), 0);
  return got == SOCKET_ERROR ? -1 : got;
}

int socket_wait_readable(SocketHandle s, long seconds, long microseconds, bool& readable) {
  readable = false;
  if (seconds < 0 || microseconds < 0) {
    // A negative time-out is refused, once the handle has passed the checks select makes.
    fd_set none;
    FD_ZERO(&none);
    FD_SET(native(s), &none);
    timeval zero{0, 0};
    if (select(0, &none, nullptr, nullptr, &zero) == SOCKET_ERROR) return WSAGetLastError();
    return fail(kWsaEinval);
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(native(s), &set);
  timeval timeout{seconds, microseconds};
  const int ready = select(0, &set, nullptr, nullptr, &timeout);
  if (ready == SOCKET_ERROR) return WSAGetLastError();
  readable = ready > 0;
  return 0;
}

int socket_shutdown(SocketHandle s) {
  return result(shutdown(native(s), SD_BOTH));
}

int socket_close(SocketHandle s) {
  return result(closesocket(native(s)));
}

}  // namespace brimvault::platform
