/*
 * Takes Windows paths apart and joins them as plain text, and puts a few questions to the file
 * system. Decomposition rests on two positions: filename_pos finds where the last component
 * starts, and root_directory_start marks the separator that a parent must not lose. ParentPath and
 * FileNamePart normalize their argument before cutting, while StemPart expects that already done.
 * ReplaceExtension joins their results, and CreateDirectories climbs with ParentPath until nothing
 * is left. The status queries turn some error codes into false and throw for the others.
 */
#include "paths/path_helpers.h"

#include <stdexcept>
#include <system_error>

#include "platform/error_codes.h"
#include "platform/files.h"
#include "support/text.h"

namespace brimvault {
namespace {

// Decomposition follows the Windows rules of Boost.Filesystem's version 3 path, where both
// "\" and "/" separate, written out because the POSIX build of that library splits on "/" only.
using size_type = std::wstring::size_type;
constexpr size_type npos = std::wstring::npos;
constexpr wchar_t kSeparators[] = L"\\/";

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool is_letter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// Position of the root directory's separator within the first `size` characters, or npos.
size_type root_directory_start(const std::wstring& path, size_type size) {
  // In "C:\a" the root separator is at 2.
  if (size > 2 && path[1] == L':' && is_separator(path[2])) return 2;
  if (size == 2 && is_separator(path[0]) && is_separator(path[1])) return npos;
  // For "\\?\C:\a" the search starts behind the prefix and finds 6. It runs over the full string,
  // so a hit at or beyond `size` has to be dropped.
  if (size > 4 && is_separator(path[0]) && is_separator(path[1]) && path[2] == L'?' &&
      is_separator(path[3])) {
    const size_type pos = path.find_first_of(kSeparators, 4);
    return pos < size ? pos : npos;
  }
  // A network name: in "\\server\share" the root directory is the separator after the server, at
  // 8.
  if (size > 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
    const size_type pos = path.find_first_of(kSeparators, 2);
    return pos < size ? pos : npos;
  }
  if (size > 0 && is_separator(path[0])) return 0;
  return npos;
}

// Whether the separator run ending at `pos` is the root directory.
bool is_root_separator(const std::wstring& path, size_type pos) {
  while (pos > 0 && is_separator(path[pos - 1])) --pos;
  if (pos == 0) return true;
  if (pos == 2 && is_letter(path[0]) && path[1] == L':') return true;
  if (pos < 3 || !is_separator(path[0]) || !is_separator(path[1])) return false;
  // True for the separator right after a server name, as in "\\server\", and false for those
  // further along.
  return path.find_first_of(kSeparators, 2) == pos;
}

// Start of the last component within the first `end` characters.
size_type filename_pos(const std::wstring& path, size_type end) {
  if (end == 2 && is_separator(path[0]) && is_separator(path[1])) return 0;
  // A trailing separator counts as a component of its own: "C:\a\" gives 4, which filename_of then
  // reports as ".".
  if (end > 0 && is_separator(path[end - 1])) return end - 1;
  size_type pos = end > 0 ? path.find_last_of(kSeparators, end - 1) : npos;
  // Without a separator the name starts after the drive colon, so "C:a.max" gives 2. Searching
  // from end - 2 ignores a colon in last place, which leaves "C:" whole.
  if (pos == npos && end > 1) pos = path.find_last_of(L':', end - 2);
  // When the only separators are the leading pair, as in "\\server", the whole text is the
  // component.
  return (pos == npos || (pos == 1 && is_separator(path[0]))) ? 0 : pos + 1;
}

std::wstring filename_of(const std::wstring& path) {
  const size_type pos = filename_pos(path, path.size());
  // The root is exempt: "C:\" has the file name "\", while "C:\a\" has ".".
  if (!path.empty() && pos > 0 && is_separator(path[pos]) && !is_root_separator(path, pos)) {
    return L".";
  }
  return path.substr(pos);
}

std::wstring parent_of(const std::wstring& path) {
  size_type end = filename_pos(path, path.size());
  const bool filename_was_separator = !path.empty() && is_separator(path[end]);
  // Stops the trimming below at the root: "C:\a\b.max" gives "C:\a", but "C:\b.max" gives "C:\"
  // with its separator kept.
  const size_type root_dir = root_directory_start(path, end);
  while (end > 0 && end - 1 != root_dir && is_separator(path[end - 1])) --end;
  // Reached when the path is nothing but separators, which has no parent.
  if (end == 1 && root_dir == 0 && filename_was_separator) return {};
  return path.substr(0, end);
}

// The append of a filesystem path: a separator goes between unless one side already has it.
std::wstring append(std::wstring folder, const std::wstring& name) {
  if (name.empty()) return folder;
  // A folder ending in ":" gets no separator because that would change its meaning: "C:a.max" is
  // relative to the drive's current folder, "C:\a.max" is not.
  if (!is_separator(name.front()) && !folder.empty() && folder.back() != L':' &&
      !is_separator(folder.back())) {
    folder += L'\\';
  }
  return folder + name;
}

// Windows error codes reported with their English system messages.
class WindowsErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override {
    // System messages may end in a line break, which would split the longer text they are placed
    // in.
    std::string text = platform::system_message(static_cast<platform::ErrorCode>(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "Unknown error " + std::to_string(code) : text;
  }
};

const std::error_category& windows_category() {
  // One static object, because an error_code keeps a pointer to its category and compares
  // categories by address.
  static const WindowsErrorCategory category;
  return category;
}

// Codes for which a status query reports "not found" rather than an error.
bool status_not_found(platform::ErrorCode code) {
  // Not the same set as in file_exists: a drive that is not ready counts as missing here but
  // throws there, and kErrorBadNetName is the other way round.
  switch (code) {
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound:
    case platform::kErrorInvalidName:
    case platform::kErrorInvalidDrive:
    case platform::kErrorNotReady:
    case platform::kErrorInvalidParameter:
    case platform::kErrorBadPathname:
    case platform::kErrorBadNetPath:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::wstring NormalizePath(const std::wstring& path) {
  std::wstring text = path;
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  const bool network = text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\';
  if (network) text[1] = L'\0';  // keeps the leading pair out of the halving below
  size_type pos = 0;
  // The search resumes after the separator it kept, so runs are halved, not collapsed: four in a
  // row inside the path become two.
  while ((pos = text.find(L"\\\\", pos)) != npos) {
    text.erase(pos, 1);
    ++pos;
  }
  if (network) text[1] = L'\\';
  return text;
}

std::wstring ParentPath(const std::wstring& path) {
  return parent_of(NormalizePath(path));
}

std::wstring WithTrailingSeparator(const std::wstring& path) {
  if (path.empty() || path.back() == L'\\') return path;
  return path + L'\\';
}

std::wstring FileNamePart(const std::wstring& path) {
  return filename_of(NormalizePath(path));
}

std::wstring StemPart(const std::wstring& normalized_path) {
  const std::wstring name = filename_of(normalized_path);
  // The last dot decides: "a.b.max" gives "a.b", and ".max" gives an empty stem.
  const size_type dot = name.rfind(L'.');
  return dot == npos ? name : name.substr(0, dot);
}

std::wstring ExtensionPart(const std::wstring& path) {
  const std::wstring name = FileNamePart(path);
  // The dot search would otherwise return "." as the extension of both names.
  if (name == L"." || name == L"..") return {};
  const size_type dot = name.rfind(L'.');
  return dot == npos ? std::wstring() : name.substr(dot);
}

std::wstring ReplaceExtension(const std::wstring& path, const std::wstring& suffix) {
  // The suffix is added as it stands, so it must bring its own dot: "C:/out/a.exr" with ".png"
  // gives "C:\out\a.png".
  return append(ParentPath(path), StemPart(NormalizePath(path)) + suffix);
}

void CreateDirectories(const std::wstring& path) {
  if (path.empty()) return;
  std::wstring folder = path;
  if (is_separator(folder.back())) folder.pop_back();
  const std::wstring parent = ParentPath(folder);
  // Parents are created first. The size test ends the recursion when nothing was cut off: "\"
  // becomes an empty folder with an empty parent, and no folder is created. The result of
  // create_directory is not looked at, so folders that already exist are no obstacle.
  if (parent.size() < folder.size()) {
    CreateDirectories(parent);
    platform::create_directory(folder);
  }
}

bool DirectoryExists(const std::wstring& path) {
  platform::FileAttributes attributes;
  const platform::ErrorCode code = platform::get_file_attributes(path, attributes);
  if (code == platform::kErrorSuccess) return attributes.is_directory;
  // A file in use has a status of unknown type, which is no folder.
  if (status_not_found(code) || code == platform::kErrorSharingViolation) return false;
  throw FileStatusError(std::error_code(static_cast<int>(code), windows_category()),
                        to_string(path));
}

bool file_exists(const std::wstring& path) {
  platform::FileAttributes attributes;
  switch (platform::get_file_attributes(path, attributes)) {
    case platform::kErrorSuccess:
      return !attributes.is_directory;
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound:
    case platform::kErrorBadNetPath:
    case platform::kErrorBadNetName:
    case platform::kErrorInvalidName:
      return false;
    // A sharing violation ends up here, whereas DirectoryExists answers false for it.
    default:
      throw std::runtime_error("file_exists: Could not get the file attributes of \"" +
                               to_string(path) + "\"");
  }
}

}  // namespace brimvault
