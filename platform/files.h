// Files and folders with Win32 meaning on Windows-form paths. On POSIX a path is mapped: "\" and
// "/" separate; a drive letter or a \\server\share prefix maps through BRIMVAULT_DRIVES
// ("C=/srv/c;D=/mnt/d;\\\\farm\\share=/mnt/share"); a path without drive or server is a POSIX path
// as it stands.
// Errors: Windows error codes (0 = success), also kept as the thread's last error; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error_codes.h"

namespace brimvault::platform {

struct FileAttributes {
  bool is_directory = false;
  bool read_only = false;
  std::uint64_t size = 0;
  std::int64_t last_write_time = 0;  ///< seconds since the Unix epoch, UTC
};

/// The native path for a Windows-form path: 0, or 3 for an unmapped drive, 53 for an
/// unmapped server, 123 for a malformed name.
ErrorCode native_path(std::wstring_view path, std::string& native);

/// GetFileAttributesExW with GetFileExInfoStandard.
ErrorCode get_file_attributes(std::wstring_view path, FileAttributes& attributes);
/// DeleteFileW.
ErrorCode delete_file(std::wstring_view path);
/// CreateDirectoryW with default security: one folder; 183 when it already exists.
ErrorCode create_directory(std::wstring_view path);

/// Reads the whole of the plain file at `path` into `contents`. Never waits: a folder, device
/// or pipe (a FIFO too, which it does not wait to open) is refused with 222, a file of more than
/// `max_bytes` with 223; otherwise 0 or the open's or the read's code, and `contents` is empty
/// on failure. A file that shrinks while it is read gives what it held.
ErrorCode read_whole_file(std::wstring_view path, std::uint64_t max_bytes, std::string& contents);

/// An open file: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
/// No file.
inline constexpr FileHandle kNoFile = -1;

/// Creates or empties the file at the native `path` for writing, for files only its user may
/// read, such as a log. Never follows a link: a symbolic link (a reparse point on Windows) at
/// the path is refused, as are a folder, a device or pipe, and a file with further hard links;
/// on POSIX also a file of another user. A file it keeps is 0600 on POSIX before it is
/// emptied. Returns 0, 5 for a refused path, or another Windows code; `file` is kNoFile then.
ErrorCode open_private_file(const std::string& native, FileHandle& file);
/// Writes all of `data` to `file`; 0 or a Windows code.
ErrorCode write_file(FileHandle file, std::string_view data);
/// Closes `file`.
void close_file(FileHandle file);

/// A file being written to take the place of another only once it is complete.
struct ReplacementFile {
  FileHandle file = kNoFile;
  std::string temporary;    ///< native path of the new file beside the destination
  std::string destination;  ///< native path it is renamed to
};

/// Creates a new, empty file of its own name in the folder of the native `destination`, created
/// exclusively (never an existing file, link or pipe). A folder or a read-only file at the
/// destination is refused up front with 5, as a write there would be. 0 or a Windows code;
/// `replacement.file` is kNoFile on failure.
ErrorCode create_replacement_file(const std::string& destination, ReplacementFile& replacement);
/// Flushes and closes the file, then renames it over the destination: whatever was there, a
/// file, a link or a pipe, is replaced, never written through. On failure the new file is
/// removed. 0 or a Windows code.
ErrorCode commit_replacement_file(ReplacementFile& replacement);
/// Closes and removes the new file, leaving the destination as it was; nothing when there is none.
void discard_replacement_file(ReplacementFile& replacement);

/// Copies `from` to `to` whole or not at all: the copy goes into a replacement file beside `to`
/// and is renamed over it once complete, so `to` holds what it held or the whole copy, never part
/// of it, even when the process dies half way. It takes the source's last write time (on POSIX
/// its permission bits too). 0 or a Windows code; on failure nothing of the copy stays.
ErrorCode copy_file_whole(std::wstring_view from, std::wstring_view to);

/// Whether both paths name one existing file (one volume and file index, or one device and
/// inode): false when either is missing or cannot be examined.
bool same_file(std::wstring_view first, std::wstring_view second);

}  // namespace brimvault::platform
