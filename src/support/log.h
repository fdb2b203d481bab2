// The module's one plain-text log, brimvault.log: narrow text in the active code page, one line per
// event, written with CR LF line ends and flushed at every std::endl.
// Errors: the log never throws: a log that could not be opened discards what is written to it.
#pragma once

#include <memory>
#include <ostream>
#include <string>

namespace brimvault {

/// A narrow output stream onto brimvault.log. It starts unopened (writes are discarded) and is
/// opened at most once, by open().
class LogStream : public std::ostream {
 public:
  /// An unopened log; writes to it are lost without error.
  LogStream();
  ~LogStream() override;
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  /// Creates or truncates brimvault.log in the folder named by TMP, else PATH, else USERPROFILE
  /// (a set but empty variable counts, naming the current folder), readable by its user only
  /// (0600 on POSIX). A symbolic link or anything else but a plain file of the user's at that
  /// path is refused, not followed (platform::open_private_file). Only the first call acts;
  /// when no variable is set or the file cannot be opened the stream stays failed and silent.
  void open();

  /// True once open() has opened the file.
  bool is_open() const;

  /// The Windows-form path open() chose; empty before open() or when no variable was set.
  const std::wstring& path() const { return path_; }

  /// The NUL-terminated native path of the open log, for writers that cannot use the stream
  /// (a fault report in a signal handler); empty before open() has opened it.
  const char* native_path() const { return native_path_.c_str(); }

 private:
  class CrlfFileBuffer;
  std::unique_ptr<CrlfFileBuffer> buffer_;
  std::wstring path_;
  std::string native_path_;
  bool open_attempted_ = false;
};

/// The module's log: made before every other global object of the module and unmade after them;
/// the job state's constructor opens it.
extern LogStream brimvault_log;

}  // namespace brimvault
