// The drive table: Windows-form paths mapped to native ones through BRIMVAULT_DRIVES, with
// Windows' rules for names, separators, "." and "..".

#include <cstdlib>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/posix/internal.h"

namespace brimvault::platform {

using detail::fail;

namespace {

// Turns a Windows-form path into a native UTF-8 one. native_path sorts its input by shape into
// share path, drive path or plain POSIX path. For the first two it parses the environment into a
// fresh table of these entries on each call, so no state is kept, looks up a lower-case key and
// lets join_mapped build the result under the entry's root. Keys must be spelled alike on both
// sides: a bare letter, or a share with no trailing backslash.
struct Mapping {
  std::wstring key;  // "c" for a drive, "\\server\share" for a share, lower case
  std::string root;  // native folder
};

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

std::wstring backslashed(std::wstring_view text) {
  std::wstring result(text);
  for (auto& c : result) {
    if (c == L'/') c = L'\\';
  }
  return result;
}

// BRIMVAULT_DRIVES: "C=/srv/c;\\server\share=/mnt/share". Entries without "=" or with a key
// that is neither a drive letter nor a share are ignored.
std::vector<Mapping> drive_map() {
  std::vector<Mapping> map;
  const char* value = std::getenv("BRIMVAULT_DRIVES");
  if (value == nullptr) return map;
  // Copied before parsing, since getenv returns a pointer into the environment that a later change
  // may invalidate.
  const std::string text(value);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    // Moved on before any continue, so a skipped entry cannot stall the loop. With "C=/srv/c;..."
    // the first end is 8 and the next start is 9.
    start = end + 1;
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    std::wstring name;
    utf8_to_wide(entry.substr(0, equals), name);
    std::wstring key = lower(backslashed(name));
    std::string root = entry.substr(equals + 1);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The loop above leaves a lone "/" in place, so a stored root is never empty and join_mapped
    // may call back() on it.
    if (root.empty()) continue;
    if ((key.size() == 1 || (key.size() == 2 && key[1] == L':')) && key[0] >= L'a' &&
        key[0] <= L'z') {
      // "C", "c" and "C:" all end up as "c", the one form native_path looks up.
      map.push_back({key.substr(0, 1), root});
    } else if (key.size() > 2 && key.compare(0, 2, L"\\\\") == 0) {
      while (!key.empty() && key.back() == L'\\') key.pop_back();
      // Trailing backslashes are gone by now, because native_path searches for "\\server\share"
      // without one.
      map.push_back({key, root});
    }
  }
  return map;
}

// The first match wins when a key is listed twice. The pointer refers into the caller's vector,
// which must outlive it.
const Mapping* find(const std::vector<Mapping>& map, const std::wstring& key) {
  for (const auto& entry : map) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// Characters Windows refuses in a file name.
bool valid_component(std::wstring_view name) {
  for (const wchar_t c : name) {
    if (c < 32 || c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L'?' || c == L'*' ||
        c == L':') {
      return false;
    }
  }
  return true;
}

// Keeps empty parts: "\a\" gives "", "a" and "", and an empty text gives one empty part. Callers
// have to skip or accept them.
std::vector<std::wstring> split(std::wstring_view text) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(L'\\', start);
    if (end == std::wstring_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Joins the components under a mapped root, resolving "." and ".." as Windows does: never
// above the root.
ErrorCode join_mapped(const std::string& root, std::wstring_view rest, std::string& native) {
  std::vector<std::wstring> kept;
  for (const auto& part : split(rest)) {
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      // With nothing left to drop, ".." is ignored, so "\..\..\a" still lands at root/a.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    // Checked as each part is met, so a bad name fails the path even if a later ".." would have
    // removed it.
    if (!valid_component(part)) return kErrorInvalidName;
    kept.push_back(part);
  }
  native = root;
  for (const auto& part : kept) {
    std::string utf8;
    if (!wide_to_utf8(part, utf8)) return kErrorInvalidName;
    // Avoids a double slash when the root is "/" itself.
    if (native.back() != '/') native += '/';
    native += utf8;
  }
  // A trailing separator survives only after a kept name: "C:\logs\" ends in "/", while "C:\"
  // gives the bare root.
  if (!kept.empty() && !rest.empty() && rest.back() == L'\\') native += '/';
  return kErrorSuccess;
}

}  // namespace

ErrorCode native_path(std::wstring_view path, std::string& native) {
  native.clear();
  if (path.empty()) return fail(kErrorPathNotFound);
  // Native calls stop at the first NUL and would act on a shortened name.
  if (path.find(L'\0') != std::wstring_view::npos) return fail(kErrorInvalidName);
  const std::wstring text = backslashed(path);

  // Separators are already unified, so "//server/share" is taken as a share too, not as a POSIX
  // path.
  if (text.size() >= 2 && text.compare(0, 2, L"\\\\") == 0) {
    const std::size_t server_end = text.find(L'\\', 2);
    if (server_end == std::wstring::npos || server_end == 2) return fail(kErrorInvalidName);
    std::size_t share_end = text.find(L'\\', server_end + 1);
    if (share_end == std::wstring::npos) share_end = text.size();
    const std::wstring_view server = std::wstring_view(text).substr(2, server_end - 2);
    const std::wstring_view share =
        std::wstring_view(text).substr(server_end + 1, share_end - server_end - 1);
    if (share.empty() || !valid_component(server) || !valid_component(share)) {
      return fail(kErrorInvalidName);
    }
    const auto map = drive_map();
    // For "\\Srv\Pub\a", server_end is 5 and share_end is 9, so the key is "\\srv\pub" and "\a" is
    // left to join.
    const std::wstring prefix = lower(text.substr(0, share_end));
    const Mapping* mapping = find(map, prefix);
    if (mapping == nullptr) {
      // Tells an unknown share on a mapped server from an unknown server. The closing backslash is
      // part of the key so that "\\srv" does not match an entry for "\\srv2".
      const std::wstring server_key = lower(text.substr(0, server_end + 1));
      for (const auto& entry : map) {
        if (entry.key.compare(0, server_key.size(), server_key) == 0) {
          return fail(kErrorBadNetName);
        }
      }
      return fail(kErrorBadNetPath);
    }
    const ErrorCode code =
        join_mapped(mapping->root, std::wstring_view(text).substr(share_end), native);
    return code == kErrorSuccess ? code : fail(code);
  }

  // iswalpha depends on the locale and may accept other alphabets; the 0x80 limit leaves only
  // ASCII letters.
  if (text.size() >= 2 && text[1] == L':' && std::iswalpha(static_cast<wint_t>(text[0])) &&
      text[0] < 0x80) {
    const auto map = drive_map();
    const Mapping* mapping = find(map, lower(text.substr(0, 1)));
    if (mapping == nullptr) return fail(kErrorPathNotFound);
    // The rest starts right after the colon, so "C:a" and "C:\a" give the same native path.
    const ErrorCode code = join_mapped(mapping->root, std::wstring_view(text).substr(2), native);
    return code == kErrorSuccess ? code : fail(code);
  }

  // Neither drive nor server: a POSIX path as it stands, with either separator.
  for (const auto& part : split(text)) {
    // Only the characters are checked here; "." and ".." stay in the path for the system to
    // resolve.
    if (!valid_component(part)) return fail(kErrorInvalidName);
  }
  std::wstring posix = text;
  for (auto& c : posix) {
    if (c == L'\\') c = L'/';
  }
  if (!wide_to_utf8(posix, native)) {
    native.clear();
    return fail(kErrorInvalidName);
  }
  return kErrorSuccess;
}

}  // namespace brimvault::platform
