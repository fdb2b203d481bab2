// Win32 file functions on Windows-form paths: the path mapped through the drive table, then
// POSIX calls with errno turned into Windows error codes.

#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/internal.h"

namespace brimvault::platform {

using detail::fail;

namespace {

bool is_directory(const std::string& native) {
  struct stat info {};
  return ::stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A missing file is 2 when its folder exists and 3 when the folder is missing too.
ErrorCode not_found(const std::string& native) {
  std::string parent = native;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return kErrorFileNotFound;
  parent.resize(slash == 0 ? 1 : slash);
  return is_directory(parent) ? kErrorFileNotFound : kErrorPathNotFound;
}

ErrorCode file_error(int error, const std::string& native) {
  switch (error) {
    case ENOENT:
      return not_found(native);
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return kErrorAccessDenied;
    case EEXIST:
      return kErrorFileExists;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EINVAL:
      return kErrorInvalidParameter;
    default:
      return kErrorGenFailure;
  }
}

// Copies the open descriptors' contents; 0 or a Windows code.
ErrorCode copy_contents(int in, int out, const std::string& target) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) return kErrorSuccess;
    if (got < 0) {
      if (errno == EINTR) continue;
      return file_error(errno, target);
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return file_error(errno, target);
      }
      done += put;
    }
  }
}

// A name in the folder of `destination` that no one else picks: random per process, counted
// per call.
std::string replacement_name(const std::string& destination) {
  static const std::uint64_t seed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                    std::random_device{}() ^ static_cast<std::uint64_t>(::getpid());
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t value = seed + 0x9E3779B97F4A7C15ull * ++counter;
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".brimvault-%016llx.tmp",
                static_cast<unsigned long long>(value));
  const std::size_t slash = destination.rfind('/');
  return (slash == std::string::npos ? std::string() : destination.substr(0, slash + 1)) + suffix;
}

}  // namespace

ErrorCode get_file_attributes(std::wstring_view path, FileAttributes& attributes) {
  std::string native;
  if (const ErrorCode code = native_path(path, native)) return code;
  struct stat info {};
  if (::stat(native.c_str(), &info) != 0) return fail(file_error(errno, native));
  attributes.is_directory = S_ISDIR(info.st_mode);
  attributes.read_only = !attributes.is_directory && (info.st_mode & S_IWUSR) == 0;
  attributes.size = attributes.is_directory ? 0 : static_cast<std::uint64_t>(info.st_size);
  attributes.last_write_time = static_cast<std::int64_t>(info.st_mtime);
  return kErrorSuccess;
}

ErrorCode read_whole_file(std::wstring_view path, std::uint64_t max_bytes, std::string& contents) {
  contents.clear();
  std::string native;
  if (const ErrorCode code = native_path(path, native)) return code;
  // O_NONBLOCK: the open of a FIFO does not wait for a writer; the FIFO is refused below.
  const int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // ENXIO: a socket or a device with nothing behind it.
  if (fd < 0) return fail(errno == ENXIO ? kErrorBadFileType : file_error(errno, native));
  struct stat info {};
  ErrorCode code = kErrorSuccess;
  if (::fstat(fd, &info) != 0) {
    code = file_error(errno, native);
  } else if (!S_ISREG(info.st_mode)) {
    code = kErrorBadFileType;
  } else if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    code = kErrorFileTooLarge;
  } else {
    contents.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < contents.size()) {
      const ssize_t n = ::read(fd, contents.data() + done, contents.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        code = file_error(errno, native);
        break;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    contents.resize(code == kErrorSuccess ? done : 0);
  }
  ::close(fd);
  return code == kErrorSuccess ? code : fail(code);
}

ErrorCode delete_file(std::wstring_view path) {
  std::string native;
  if (const ErrorCode code = native_path(path, native)) return code;
  if (::unlink(native.c_str()) != 0) return fail(file_error(errno, native));
  return kErrorSuccess;
}

ErrorCode create_directory(std::wstring_view path) {
  std::string native;
  if (const ErrorCode code = native_path(path, native)) return code;
  if (::mkdir(native.c_str(), 0777) != 0) {
    const int error = errno;
    if (error == EEXIST) return fail(kErrorAlreadyExists);
    if (error == ENOENT) return fail(kErrorPathNotFound);
    return fail(file_error(error, native));
  }
  return kErrorSuccess;
}

ErrorCode open_private_file(const std::string& native, FileHandle& file) {
  file = kNoFile;
  // O_NONBLOCK: a FIFO planted at the path must not hold the open; it means nothing for the
  // regular file that is kept. No O_TRUNC: a file is emptied only once it is known to be ours.
  const int fd =
      ::open(native.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  // ELOOP: a symbolic link; ENXIO: a FIFO or device with nobody at the other end.
  if (fd < 0) {
    return fail(errno == ELOOP || errno == ENXIO ? kErrorAccessDenied : file_error(errno, native));
  }
  struct stat info {};
  ErrorCode code = kErrorSuccess;
  if (::fstat(fd, &info) != 0) {
    code = file_error(errno, native);
  } else if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid()) {
    // A hard link or someone else's file would carry what is written to other eyes.
    code = kErrorAccessDenied;
  } else if (((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) ||
             ::ftruncate(fd, 0) != 0) {
    code = file_error(errno, native);
  }
  if (code != kErrorSuccess) {
    ::close(fd);
    return fail(code);
  }
  file = fd;
  return kErrorSuccess;
}

ErrorCode write_file(FileHandle file, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(file), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error(errno, {}));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return kErrorSuccess;
}

void close_file(FileHandle file) {
  ::close(static_cast<int>(file));
}

ErrorCode create_replacement_file(const std::string& destination, ReplacementFile& replacement) {
  replacement = {};
  struct stat info {};
  if (::lstat(destination.c_str(), &info) == 0 &&
      (S_ISDIR(info.st_mode) || (S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0))) {
    return fail(kErrorAccessDenied);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = replacement_name(destination);
    const int fd = ::open(temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) {
      replacement = {fd, std::move(temporary), destination};
      return kErrorSuccess;
    }
    if (errno != EEXIST) return fail(file_error(errno, destination));
  }
  return fail(kErrorFileExists);
}

ErrorCode commit_replacement_file(ReplacementFile& replacement) {
  if (replacement.file == kNoFile) return fail(kErrorInvalidHandle);
  const int fd = static_cast<int>(replacement.file);
  replacement.file = kNoFile;
  // Some file systems (NFS among them) report a full disk only when the data is flushed.
  ErrorCode code = ::fsync(fd) == 0 ? kErrorSuccess : file_error(errno, replacement.destination);
  if (::close(fd) != 0 && code == kErrorSuccess) code = file_error(errno, replacement.destination);
  if (code == kErrorSuccess &&
      ::rename(replacement.temporary.c_str(), replacement.destination.c_str()) != 0) {
    code = file_error(errno, replacement.destination);
  }
  if (code != kErrorSuccess) {
    ::unlink(replacement.temporary.c_str());
    return fail(code);
  }
  return kErrorSuccess;
}

void discard_replacement_file(ReplacementFile& replacement) {
  if (replacement.file == kNoFile) return;
  ::close(static_cast<int>(replacement.file));
  replacement.file = kNoFile;
  ::unlink(replacement.temporary.c_str());
}

ErrorCode copy_file_whole(std::wstring_view from, std::wstring_view to) {
  std::string source;
  std::string target;
  if (const ErrorCode code = native_path(from, source)) return code;
  if (const ErrorCode code = native_path(to, target)) return code;
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(file_error(errno, source));
  struct stat info {};
  ReplacementFile replacement;
  ErrorCode code = ::fstat(in, &info) != 0 || S_ISDIR(info.st_mode)
                       ? kErrorAccessDenied
                       : create_replacement_file(target, replacement);
  if (code == kErrorSuccess) {
    const int out = static_cast<int>(replacement.file);
    code = copy_contents(in, out, target);
    if (code == kErrorSuccess) {
      // Like CopyFileW, the copy takes the source's mode and times; a copy that refuses them still
      // holds the right bytes, so that is not a failure.
      static_cast<void>(::fchmod(out, info.st_mode & 07777));
      const timespec times[2] = {info.st_atim, info.st_mtim};
      static_cast<void>(::futimens(out, times));
      code = commit_replacement_file(replacement);
    }
  }
  ::close(in);
  discard_replacement_file(replacement);
  return code == kErrorSuccess ? code : fail(code);
}

bool same_file(std::wstring_view first, std::wstring_view second) {
  std::string one;
  std::string other;
  if (native_path(first, one) != kErrorSuccess || native_path(second, other) != kErrorSuccess) {
    return false;
  }
  struct stat a {};
  struct stat b {};
  return ::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace brimvault::platform
