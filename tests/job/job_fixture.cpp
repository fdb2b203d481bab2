#include "job_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "job/dispatcher.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {

namespace testing {
namespace {

const char* const kSentinel = "--end of replies--";

void read_exact(int fd, char* buffer, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::recv(fd, buffer, count, 0);
    if (n <= 0) throw std::runtime_error("loopback peer: connection ended");
    buffer += n;
    count -= static_cast<std::size_t>(n);
  }
}

std::string read_frame(int fd) {
  unsigned char header[4];
  read_exact(fd, reinterpret_cast<char*>(header), 4);
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  std::string payload(length, '\0');
  read_exact(fd, payload.data(), length);
  return payload;
}

// Made before any test runs, so that the first job state opens its log here; removed with
// everything in it when the test program ends.
class TempLogFolder {
 public:
  TempLogFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brimvault-job-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::setenv("TMP", pattern.c_str(), 1);
    path = pattern;
  }
  ~TempLogFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempLogFolder(const TempLogFolder&) = delete;
  TempLogFolder& operator=(const TempLogFolder&) = delete;

  std::string path;
};

const TempLogFolder logFolder;

}  // namespace

LoopbackPeer::LoopbackPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("loopback peer: cannot listen");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
  if (connection_ >= 0) ::close(connection_);
  if (listener_ >= 0) ::close(listener_);
}

void LoopbackPeer::accept() {
  connection_ = ::accept(listener_, nullptr, nullptr);
  if (connection_ < 0) throw std::runtime_error("loopback peer: accept failed");
}

std::vector<std::wstring> LoopbackPeer::read_until(const std::string& sentinel) {
  std::vector<std::wstring> frames;
  for (std::string frame = read_frame(connection_); frame != sentinel;
       frame = read_frame(connection_)) {
    frames.push_back(from_utf8(frame));
  }
  return frames;
}

void LoopbackPeer::send(const std::string& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  frame += payload;
  if (::send(connection_, frame.data(), frame.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(frame.size())) {
    throw std::runtime_error("loopback peer: send failed");
  }
}

const std::string& log_folder() {
  return logFolder.path;
}

std::string log_text() {
  std::ifstream in(std::filesystem::path(logFolder.path) / "brimvault.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

JobFixture::JobFixture() : logStart_(log_text().size()) {
  session.connect("127.0.0.1", peer.port(), 1);
  peer.accept();
}

std::vector<std::wstring> JobFixture::run(JobState& target, const std::wstring& line) {
  Dispatch(target, line, session);
  // The module sends nothing after the command's replies, so a frame of our own marks their end.
  session.send(kSentinel);
  return peer.read_until(kSentinel);
}

std::string JobFixture::new_log() const {
  return log_text().substr(logStart_);
}

}  // namespace testing
}  // namespace brimvault
