// The bare program of the start-up baselines, plain system calls and the C library only: given
// PORT and TOKEN it connects to 127.0.0.1:PORT, sends TOKEN as one framed message and waits for
// the peer to close; given nothing it exits at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 0;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  const std::size_t size = std::strlen(argv[2]);
  char frame[4 + 256];
  if (size > 256) return 1;
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(size));
  std::memcpy(frame, &length, 4);
  std::memcpy(frame + 4, argv[2], size);
  if (send(fd, frame, 4 + size, 0) != static_cast<ssize_t>(4 + size)) return 1;
  char ignored[64];
  while (recv(fd, ignored, sizeof ignored, 0) > 0) {
  }
  close(fd);
  return 0;
}
