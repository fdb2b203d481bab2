// TCP/UDP client sockets with Winsock meaning.
// Errors: Winsock error codes (also kept as the thread's last socket error); nothing throws and
// nothing raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brimvault::platform {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

enum class SocketType { stream, datagram };

/// WSAStartup for version 2.2: returns 0 and counts one user, or a Winsock code.
int socket_startup();
/// WSACleanup: releases one user counted by socket_startup.
void socket_cleanup();
/// Number of socket_startup calls not yet released (for tests).
int socket_users();
/// WSAGetLastError: the calling thread's last socket error code.
int socket_last_error();

/// inet_addr: the dotted IPv4 text in network byte order, or nullopt for INADDR_NONE
/// (which 255.255.255.255 also yields, as on Windows).
std::optional<std::uint32_t> parse_ipv4(std::string_view dotted);

/// socket(AF_INET, type, 0): a handle or kInvalidSocket (last error set). A stream socket has
/// TCP_NODELAY set, so that small messages in a row are not held back.
SocketHandle socket_open(SocketType type);
/// Blocking connect to an IPv4 address (network order) and port (host order): 0 or a code.
int socket_connect(SocketHandle s, std::uint32_t address, std::uint16_t port);
/// send with no flags: bytes handed to the network, or -1 (last error set). May be short.
long socket_send(SocketHandle s, const char* data, std::size_t length);
/// One piece of a gathered send.
struct SocketBuffer {
  const char* data;
  std::size_t length;
};
/// WSASend of `parts` in order as one write, with no flags: bytes handed to the network, or -1
/// (last error set). May be short, also in the middle of a part.
long socket_send_parts(SocketHandle s, std::span<const SocketBuffer> parts);
/// recv with no flags: bytes read, 0 when the peer closed, -1 on error (last error set).
long socket_recv(SocketHandle s, char* buffer, std::size_t length);
/// select for readability with a time-out of seconds + microseconds: 0 with `readable` set,
/// or a Winsock code. Tests replace it through the clock (platform/clock.h).
int socket_wait_readable(SocketHandle s, long seconds, long microseconds, bool& readable);
/// shutdown(SD_BOTH): 0 or a code.
int socket_shutdown(SocketHandle s);
/// closesocket: 0 or a code.
int socket_close(SocketHandle s);

}  // namespace brimvault::platform
