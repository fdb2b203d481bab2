// What the fuzz targets that talk to the module's socket share: a listener on 127.0.0.1 and a way
// to stop with a message that libFuzzer reports as a crash.
// Errors: a listener that cannot be set up aborts the fuzz target, as a crash.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace brimvault::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

/// Listens on 127.0.0.1 at a port the system picks.
inline LoopbackListener listen_on_loopback() {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.fd, 4) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("cannot listen on loopback");
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

}  // namespace brimvault::fuzz
