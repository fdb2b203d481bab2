// Win32 file functions as they are; a native path is the full path in UTF-8.

#include "platform/files.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/codepage.h"

namespace brimvault::platform {

namespace {

// FILETIME counts 100 ns from 1601; Unix seconds start 11644473600 s later.
constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000;

// Give it the API call itself as the argument: the last error is read straight afterwards, and
// another system call in between could replace it.
ErrorCode result(BOOL ok) {
  return ok ? kErrorSuccess : GetLastError();
}

// The API takes NUL-terminated names: a NUL inside would silently cut the name short.
bool has_nul(std::wstring_view path) {
  return path.find(L'\0') != std::wstring_view::npos;
}

// Keeps the returned code and the thread's last error equal. It also puts a code back after
// clean-up, such as closing a handle, may have overwritten it.
ErrorCode fail(ErrorCode code) {
  SetLastError(code);
  return code;
}

// A name in the folder of `destination` that no one else picks: random per process, counted
// per call.
std::wstring replacement_name(const std::wstring& destination) {
  static const std::uint64_t seed =
      (static_cast<std::uint64_t>(GetTickCount64()) << 20) ^ GetCurrentProcessId();
  static std::atomic<std::uint64_t> counter{0};
  // Multiplying by an odd number modulo 2^64 maps different counts to different values, so names
  // do not repeat within a process.
  const std::uint64_t value = seed + 0x9E3779B97F4A7C15ull * ++counter;
  wchar_t suffix[40];
  swprintf(suffix, sizeof suffix / sizeof suffix[0], L".brimvault-%016llx.tmp",
           static_cast<unsigned long long>(value));
  const std::size_t slash = destination.find_last_of(L"\\/");
  // Staying in the destination's folder keeps the later rename on one volume. For "C:\a\b.txt" the
  // part kept is "C:\a\"; a bare name gives the suffix alone.
  return (slash == std::wstring::npos ? std::wstring() : destination.substr(0, slash + 1)) + suffix;
}

}  // namespace

// Makes a path absolute and converts it to UTF-8. `native` is empty on every failure.
ErrorCode native_path(std::wstring_view path, std::string& native) {
  native.clear();
  if (path.empty()) return fail(kErrorPathNotFound);
  if (has_nul(path)) return fail(kErrorInvalidName);
  const std::wstring name(path);
  // Asked with no buffer, the system answers the size including the NUL; the second call answers
  // the length without it. "C:\a.txt" gives 9, then 8.
  const DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return GetLastError();
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
  // The current folder can change between the two calls and make the path longer than the buffer;
  // the result is then refused instead of used cut short.
  if (length == 0 || length >= needed) return fail(kErrorInvalidName);
  full.resize(length);
  // A name with a lone surrogate has no UTF-8 spelling.
  if (!wide_to_utf8(full, native)) {
    native.clear();
    return fail(kErrorInvalidName);
  }
  return kErrorSuccess;
}

// Fills `attributes` only on success. A folder always reports size 0 and is never read-only, since
// that attribute does not protect a folder's contents.
ErrorCode get_file_attributes(std::wstring_view path, FileAttributes& attributes) {
  if (has_nul(path)) return fail(kErrorInvalidName);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const std::wstring name(path);
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return GetLastError();
  attributes.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  attributes.read_only =
      !attributes.is_directory && (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  attributes.size =
      attributes.is_directory
          ? 0
          : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  const std::int64_t written = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime);
  // Turns 100 ns units into whole Unix seconds: 1.5 s after the epoch is a difference of 15000000,
  // which gives 1. Times before 1970 come out negative or, within the last second, 0.
  attributes.last_write_time = (written - kUnixEpochIn100ns) / 10000000;
  return kErrorSuccess;
}

// Reads a disk file of at most `max_bytes` into memory; on failure `contents` is empty, never
// partly filled.
ErrorCode read_whole_file(std::wstring_view path, std::uint64_t max_bytes, std::string& contents) {
  contents.clear();
  if (has_nul(path)) return fail(kErrorInvalidName);
  const std::wstring name(path);
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is refused as one below. The open
  // of a pipe never waits: it connects to a free instance or fails at once.
  const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  ErrorCode code = kErrorSuccess;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    code = kErrorBadFileType;
  } else if (!GetFileInformationByHandle(handle, &info)) {
    code = GetLastError();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    code = kErrorBadFileType;
  } else {
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Tested before the buffer is sized, so an oversized file costs no memory. A file of exactly
    // `max_bytes` is accepted.
    if (size > max_bytes) {
      code = kErrorFileTooLarge;
    } else {
      contents.resize(static_cast<std::size_t>(size));
      std::size_t done = 0;
      while (done < contents.size()) {
        const std::size_t left = contents.size() - done;
        // ReadFile counts in 32 bits, so large files go in pieces of at most 1 GiB: 2.5 GiB takes
        // reads of 1, 1 and 0.5 when each is filled.
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(handle, contents.data() + done, chunk, &got, nullptr)) {
          code = GetLastError();
          break;
        }
        // The file has shrunk since its size was taken. This counts as success, and the resize
        // below cuts off the unread tail; bytes added meanwhile are not read.
        if (got == 0) break;
        done += got;
      }
      contents.resize(code == kErrorSuccess ? done : 0);
    }
  }
  CloseHandle(handle);
  return code == kErrorSuccess ? code : fail(code);
}

ErrorCode delete_file(std::wstring_view path) {
  if (has_nul(path)) return fail(kErrorInvalidName);
  const std::wstring name(path);
  return result(DeleteFileW(name.c_str()));
}

ErrorCode create_directory(std::wstring_view path) {
  if (has_nul(path)) return fail(kErrorInvalidName);
  const std::wstring name(path);
  return result(CreateDirectoryW(name.c_str(), nullptr));
}

// Opens or creates a file for writing and leaves it empty. The checks run on the open handle, not
// on the name, so the file checked is the file emptied. On failure `file` stays kNoFile and the
// handle is closed.
ErrorCode open_private_file(const std::string& native, FileHandle& file) {
  file = kNoFile;
  std::wstring name;
  if (!utf8_to_wide(native, name) || has_nul(name)) return fail(kErrorInvalidName);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not what it names, so that it is seen and
  // refused. The default security is enough: the per-user TMP is private by its folder's ACL.
  // The crash report appends to the log while it is open, hence the shared writes.
  const HANDLE handle =
      CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  ErrorCode code = kErrorSuccess;
  // More than one link means the same data also has another name, and emptying it here would empty
  // it there too.
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks > 1) {
    code = kErrorAccessDenied;
  } else if (!SetEndOfFile(handle)) {
    // Emptied only now that it is known to be a plain file; the position is still 0.
    code = GetLastError();
  }
  if (code != kErrorSuccess) {
    CloseHandle(handle);
    return fail(code);
  }
  file = reinterpret_cast<FileHandle>(handle);
  return kErrorSuccess;
}

// Writes all of `data` or returns the error; after a failure, earlier pieces may already be in the
// file. The handle stays open either way.
ErrorCode write_file(FileHandle file, std::string_view data) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(handle, data.data(), chunk, &written, nullptr)) return GetLastError();
    data.remove_prefix(written);
  }
  return kErrorSuccess;
}

void close_file(FileHandle file) {
  CloseHandle(reinterpret_cast<HANDLE>(file));
}

// Starts a replacement: the new contents go to a temporary file beside the destination, which
// keeps its old contents until commit_replacement_file renames over it. A successful call must be
// followed by a commit or by discard_replacement_file, or the handle and the temporary file are
// left behind.
ErrorCode create_replacement_file(const std::string& destination, ReplacementFile& replacement) {
  replacement = {};
  std::wstring target;
  if (!utf8_to_wide(destination, target) || has_nul(target)) return fail(kErrorInvalidName);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  // Refuses a folder or read-only file before anything is written. A missing destination is fine,
  // and a link passes whatever its other attributes are.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return fail(kErrorAccessDenied);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = replacement_name(target);
    // CREATE_NEW never opens what is there, a link included.
    const HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      std::string temporary;
      wide_to_utf8(name, temporary);
      replacement = {reinterpret_cast<FileHandle>(handle), std::move(temporary), destination};
      return kErrorSuccess;
    }
    const DWORD error = GetLastError();
    // Only a name already taken is worth another try; an error such as a missing folder would
    // recur with every name.
    if (error != kErrorFileExists && error != kErrorAlreadyExists) return fail(error);
  }
  return fail(kErrorFileExists);
}

// Ends the replacement whether it succeeds or not. On failure the temporary file is deleted and
// the code returned; a second call answers kErrorInvalidHandle.
ErrorCode commit_replacement_file(ReplacementFile& replacement) {
  if (replacement.file == kNoFile) return fail(kErrorInvalidHandle);
  const HANDLE handle = reinterpret_cast<HANDLE>(replacement.file);
  // Cleared first, so that a later discard neither closes the handle again nor deletes by the old
  // name.
  replacement.file = kNoFile;
  std::wstring temporary;
  std::wstring target;
  utf8_to_wide(replacement.temporary, temporary);
  utf8_to_wide(replacement.destination, target);
  // Flushed before the rename, so that the destination's name does not come to stand for data not
  // yet on disk.
  ErrorCode code = result(FlushFileBuffers(handle));
  // The file was opened without sharing, so it must be closed before it can be renamed. An earlier
  // flush error takes precedence over one from closing.
  if (!CloseHandle(handle) && code == kErrorSuccess) code = GetLastError();
  if (code == kErrorSuccess) {
    code = result(MoveFileExW(temporary.c_str(), target.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  }
  if (code != kErrorSuccess) {
    DeleteFileW(temporary.c_str());
    return fail(code);
  }
  return kErrorSuccess;
}

// Gives up a replacement that was not committed, leaving the destination untouched. Without an
// open file it does nothing, so clean-up code can call it after a commit too.
void discard_replacement_file(ReplacementFile& replacement) {
  if (replacement.file == kNoFile) return;
  CloseHandle(reinterpret_cast<HANDLE>(replacement.file));
  replacement.file = kNoFile;
  std::wstring temporary;
  utf8_to_wide(replacement.temporary, temporary);
  DeleteFileW(temporary.c_str());
}

// Copies through a replacement file, so a failed read or write leaves an existing target as it
// was. The source's last-write time goes along with the bytes.
ErrorCode copy_file_whole(std::wstring_view from, std::wstring_view to) {
  if (has_nul(from) || has_nul(to)) return fail(kErrorInvalidName);
  std::string target;
  if (const ErrorCode code = native_path(to, target)) return code;
  const std::wstring source(from);
  // Sharing only reads keeps others from opening the source for writing during the copy, so the
  // copy does not mix old and new contents.
  const HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return GetLastError();
  ReplacementFile replacement;
  ErrorCode code = create_replacement_file(target, replacement);
  if (code == kErrorSuccess) {
    const HANDLE out = reinterpret_cast<HANDLE>(replacement.file);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        code = GetLastError();
        break;
      }
      if (got == 0) break;
      code = write_file(replacement.file, std::string_view(buffer.data(), got));
      if (code != kErrorSuccess) break;
    }
    if (code == kErrorSuccess) {
      // As CopyFileW does; a copy that refuses the time still holds its bytes.
      FILETIME written{};
      // Set after the last write, which would change the time again, and before the commit, which
      // closes `out`.
      if (GetFileTime(in, nullptr, nullptr, &written)) SetFileTime(out, nullptr, nullptr, &written);
      code = commit_replacement_file(replacement);
    }
  }
  CloseHandle(in);
  // Removes the temporary file if the loop stopped on an error; after a commit there is nothing
  // left to do.
  discard_replacement_file(replacement);
  // The clean-up calls above may have changed the last error, so the first failure is put back.
  return code == kErrorSuccess ? code : fail(code);
}

// Compares identities, not spellings: a relative and a full path, or two hard links, to one file
// count as the same. If either cannot be opened or queried the answer is false, so false does not
// prove that the files differ.
bool same_file(std::wstring_view first, std::wstring_view second) {
  if (has_nul(first) || has_nul(second)) return false;
  const auto identify = [](std::wstring_view path, BY_HANDLE_FILE_INFORMATION& info) {
    const std::wstring name(path);
    // No access asked for: the identity of a file in use elsewhere can still be read.
    const HANDLE handle =
        CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    return known;
  };
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  // A file index is unique only within its volume, so the volume's serial number must match as
  // well.
  return identify(first, a) && identify(second, b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace brimvault::platform
