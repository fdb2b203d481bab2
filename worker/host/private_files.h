// The files the worker writes: the startup script, which holds the host's token, is its user's
// alone (0600) from its creation; the host's output and transcripts follow the umask, so that a
// farm's daemon running as another user can read them.
// Errors: std::runtime_error naming the file and the system's reason.
#pragma once

#include <filesystem>
#include <string_view>

namespace brimvault::worker {

/// An open descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives up the descriptor without closing it.
  int release();
  /// Closes the descriptor, if any.
  void reset();

 private:
  int fd_ = -1;
};

/// Opens `file` for writing (close-on-exec), creating it with the umask's mode; an existing
/// regular file keeps its mode and is emptied unless `append`. A device or pipe (/dev/stdout,
/// /dev/null) is opened as it is.
UniqueFd open_output(const std::filesystem::path& file, bool append);

/// Writes all of `text` to `fd`; `file` names it in the error.
void write_all(int fd, std::string_view text, const std::filesystem::path& file);

/// Writes `text` to the new file `file` (0600), failing when it exists already.
void write_new_private_file(const std::filesystem::path& file, std::string_view text);

/// Creates the folder `folder` with mode 0700; its parent must exist.
void create_private_folder(const std::filesystem::path& folder);

}  // namespace brimvault::worker
