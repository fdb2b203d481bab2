/*
 * Probes the local file system for a job's drive mappings and output paths, and turns a failed
 * probe into a UsageError that carries the option or entry at fault. It creates and opens nothing:
 * it asks for existence, file type and access rights, so an answer holds only for the moment of
 * the call. Output folder names first pass through platform::native_path, while output files are
 * taken as local paths.
 */
#include "worker/cli/preflight.h"

#include "platform/files.h"

#include <utf8.h>

#include <unistd.h>

#include <cctype>
#include <iterator>
#include <optional>
#include <system_error>

namespace brimvault::worker {

namespace {

std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// Why a folder cannot take a new file, or nothing.
std::optional<std::string> unwritable(const std::filesystem::path& folder) {
  // Adding a file to a folder takes search permission as well as write permission, hence both
  // bits.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "the folder " + quoted(folder) +
           " cannot be written: " + std::error_code(errno, std::generic_category()).message();
  }
  return std::nullopt;
}

bool is_drive_key(std::string_view key) {
  // Both "C:" and "C" pass, while a lone ":" keeps its colon and fails the letter test. The cast
  // matters because isalpha is undefined for negative char values.
  if (key.size() == 2 && key[1] == ':') key.remove_suffix(1);
  return key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]));
}

bool is_share_key(std::string_view key) {
  // The two leading separators may be of either kind, even mixed, so //server/share counts as
  // well.
  if (key.size() < 3 || (key[0] != '\\' && key[0] != '/') || (key[1] != '\\' && key[1] != '/')) {
    return false;
  }
  const std::string_view rest = key.substr(2);
  return !rest.empty() && rest.find_first_not_of("\\/") != std::string_view::npos;
}

}  // namespace

void check_drive_mappings(std::string_view value) {
  std::size_t start = 0;
  // With <= a value ending in ';' gets one more round with an empty entry, which is skipped; start
  // then passes the size and ends the loop.
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view entry = value.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const std::string named = "BRIMVAULT_DRIVES entry '" + std::string(entry) + "': ";
    // The first '=' splits the entry, so the folder may contain further ones, but not a ';'.
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      throw UsageError(named + "needs DRIVE=FOLDER, such as C=/srv/c or \\\\server\\share=/mnt/s");
    }
    const std::string_view key = entry.substr(0, equals);
    const std::filesystem::path root(entry.substr(equals + 1));
    if (!is_drive_key(key) && !is_share_key(key)) {
      throw UsageError(named + "'" + std::string(key) +
                       "' is neither a drive letter nor a \\\\server\\share");
    }
    if (!root.is_absolute()) {
      throw UsageError(named + "the folder " + quoted(root) + " is not an absolute path");
    }
    std::error_code ec;
    // The error_code overloads return false instead of throwing, so a failed query also ends in a
    // UsageError.
    if (!std::filesystem::is_directory(root, ec)) {
      throw UsageError(
          named + quoted(root) +
          (std::filesystem::exists(root, ec) ? " is not a folder" : " does not exist"));
    }
  }
}

void check_output_file(const std::string& option, const std::filesystem::path& file) {
  const std::string named = option + " " + quoted(file) + ": ";
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) throw UsageError(named + "it is a folder");
  // A bare name such as report.json has an empty parent, which stands for the current folder.
  const std::filesystem::path folder =
      file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  const std::filesystem::file_status status = std::filesystem::status(folder, ec);
  if (!std::filesystem::exists(status)) {
    throw UsageError(named + "the folder " + quoted(folder) + " does not exist");
  }
  if (!std::filesystem::is_directory(status)) {
    throw UsageError(named + quoted(folder) + " is not a folder");
  }
  // For a file already there its own permission decides, and the folder is not asked; only a new
  // file needs a writable folder.
  if (::access(file.c_str(), F_OK) == 0) {
    if (::access(file.c_str(), W_OK) != 0) {
      throw UsageError(named + "it cannot be written: " +
                       std::error_code(errno, std::generic_category()).message());
    }
    return;
  }
  if (const std::optional<std::string> why = unwritable(folder)) throw UsageError(named + *why);
}

void check_output_folder(const std::string& option, const std::string& name, bool is_folder,
                         bool must_exist) {
  const std::string named = option + " '" + name + "': ";
  std::wstring wide;
  try {
    // Each code point becomes one wchar_t, which relies on the 32-bit wchar_t of Linux.
    utf8::utf8to32(name.begin(), name.end(), std::back_inserter(wide));
  } catch (const utf8::exception&) {
    throw UsageError(named + "it is not valid UTF-8");
  }
  std::string native;
  switch (platform::native_path(wide, native)) {
    case platform::kErrorSuccess:
      break;
    case platform::kErrorInvalidName:
      throw UsageError(named + "it is not a valid file name");
    default:
      throw UsageError(named +
                       "it is on a drive or share this node does not map (BRIMVAULT_DRIVES)");
  }
  const std::filesystem::path local(native);
  std::filesystem::path folder = is_folder ? local : local.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (must_exist && !std::filesystem::is_directory(folder, ec)) {
    throw UsageError(
        named + "the folder " + quoted(folder) +
        (std::filesystem::exists(folder, ec) ? " is not a folder" : " does not exist"));
  }
  // The module makes the folders that are missing; the nearest one there must take them.
  std::filesystem::path existing = folder;
  // Climbs to the nearest existing ancestor: with only /mnt present, /mnt/out/a goes to /mnt/out
  // and then /mnt. A relative path ends at "."; the root is its own parent, which the break
  // catches.
  while (!std::filesystem::exists(existing, ec)) {
    const std::filesystem::path parent = existing.parent_path();
    if (parent == existing) break;
    existing = parent.empty() ? std::filesystem::path(".") : parent;
  }
  // Catches a plain file in the middle of the path, where no folder can be made.
  if (!std::filesystem::is_directory(existing, ec)) {
    throw UsageError(named + quoted(existing) + " is not a folder");
  }
  if (const std::optional<std::string> why = unwritable(existing)) {
    throw UsageError(named + *why);
  }
}

}  // namespace brimvault::worker
