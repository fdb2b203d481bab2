#include "worker/host/streams.h"

#include "worker/host/hidden_token.h"
#include "worker/host/output_cap.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace brimvault::worker {

namespace {

std::runtime_error system_failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// A close-on-exec copy numbered 3 or above, so that setting up 0, 1 and 2 in the child never
// overwrites a descriptor it still has to copy.
UniqueFd above_standard(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) throw system_failure("cannot set up the host's streams");
  return copy;
}

// What one host start may write: its first and its last mebibyte; the rest is dropped.
constexpr std::size_t kKeptHead = std::size_t{1} << 20;
constexpr std::size_t kKeptTail = std::size_t{1} << 20;

// Writes everything or, once the destination fails (a closed pipe), nothing more.
void pass_on(int destination, bool& writable, std::string_view bytes) {
  while (writable && !bytes.empty()) {
    const ssize_t n = ::write(destination, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writable = false;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void relay(int source, int stop, int destination, const std::string& token) {
  // A destination that went away fails the write with EPIPE instead of ending the worker.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  bool writable = destination >= 0;
  OutputCap cap(kKeptHead, kKeptTail,
                [&](std::string_view bytes) { pass_on(destination, writable, bytes); });
  TokenHidingWriter writer(token, [&](std::string_view bytes) { cap.write(bytes); });
  char buffer[1 << 16];
  pollfd fds[] = {{source, POLLIN, 0}, {stop, POLLIN, 0}};
  // Once told to stop, what is in the pipe is read, but no more than it holds: a process the
  // host left behind may keep writing.
  bool stopping = false;
  long budget = 0;
  for (;;) {
    const int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(source, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      writer.write(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (stopping && (budget -= n) <= 0) break;
      continue;
    }
    if (fds[1].revents != 0) {
      stopping = true;
      budget = ::fcntl(source, F_GETPIPE_SZ);
    }
  }
  writer.finish();
  cap.finish();
}

}  // namespace

HostStreams::HostStreams(const std::optional<std::filesystem::path>& output, bool append,
                         std::string token)
    : token_(std::move(token)) {
  if (output) {
    destination_ = open_output(*output, append);
  } else {
    // Without a stderr the host's output is dropped, as it would be.
    destination_ = UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  }
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) throw system_failure("cannot open /dev/null");
  input_ = above_standard(null.get());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw system_failure("cannot make a pipe for the host");
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  source_ = above_standard(read_end.get());
  child_output_ = above_standard(write_end.get());
  stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) throw system_failure("cannot make an event for the host's output");
}

HostStreams::~HostStreams() {
  finish();
}

int HostStreams::prepare_child() const noexcept {
  if (::dup2(input_.get(), STDIN_FILENO) < 0 || ::dup2(child_output_.get(), STDOUT_FILENO) < 0 ||
      ::dup2(child_output_.get(), STDERR_FILENO) < 0) {
    return errno;
  }
  // Everything else closes at exec: what the worker opened and what it inherited alike.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  // Kernels before 5.11 lack the flag: mark them one by one, up to the limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  for (rlim_t fd = 3; fd < limit.rlim_cur; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  return 0;
}

void HostStreams::started() {
  input_.reset();
  child_output_.reset();
  relay_ = std::thread(relay, source_.get(), stop_.get(), destination_.get(), token_);
}

void HostStreams::finish() {
  if (!relay_.joinable()) return;
  const std::uint64_t one = 1;
  while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  relay_.join();
}

}  // namespace brimvault::worker
