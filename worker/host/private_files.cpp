/*
 * Wraps POSIX descriptors and file creation so that failures become exceptions naming the path.
 * Descriptors travel in a move-only owner that closes them once, also when a later step throws.
 * Shared output may exist already, while private files and folders must not.
 */
#include "worker/host/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brimvault::worker {

namespace {

// Takes the reason from errno, so build it right after the failing call.
std::runtime_error failure(const std::string& what, const std::filesystem::path& file) {
  return std::runtime_error(what + " " + file.string() + ": " + std::strerror(errno));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

UniqueFd open_output(const std::filesystem::path& file, bool append) {
  // Emptied only once it is known to be a regular file: O_TRUNC would act on a device too.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0), 0666));
  if (!fd) throw failure("cannot write", file);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw failure("cannot write", file);
  if (S_ISREG(info.st_mode) && !append && ::ftruncate(fd.get(), 0) != 0) {
    throw failure("cannot write", file);
  }
  return fd;
}

void write_all(int fd, std::string_view text, const std::filesystem::path& file) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw failure("cannot write", file);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_new_private_file(const std::filesystem::path& file, std::string_view text) {
  // O_EXCL also refuses an existing symbolic link, so the text cannot land in a file that someone
  // else put there.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw failure("cannot create", file);
  write_all(fd.get(), text, file);
  // Closed by hand because close can report a late write error, which the destructor would ignore;
  // releasing first prevents a second close.
  if (::close(fd.release()) != 0) throw failure("cannot write", file);
}

void create_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) throw failure("cannot create", folder);
}

}  // namespace brimvault::worker
