/*
 * Prepares what a host start needs: a random token, the one-line script that carries it, and a
 * private folder whose name records which process made it. The folder's constructor writes pid,
 * start time and pid namespace into the name, and the sweep for abandoned folders parses the same
 * fields back, so both must change together. The sweep leaves a folder alone when its name, its
 * owner or the process lookup leaves doubt that its maker is gone.
 */
#include "worker/host/startup.h"

#include "worker/host/private_files.h"
#include "worker/host/process_stats.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace brimvault::worker {

namespace {

std::runtime_error system_failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

constexpr std::string_view kFolderPrefix = "brimvault-worker-";

// Digits only, at least one, that fit.
std::optional<unsigned long long> plain_number(std::string_view text) {
  // Nineteen digits stay below 2^64 (about 1.8e19), so the conversion cannot overflow.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  return std::stoull(std::string(text));
}

// Who made a private folder: the fields of its name after the prefix, "PID-START-NS-XXXXXX".
struct FolderOwner {
  pid_t pid = 0;
  unsigned long long started = 0;        // clock ticks after boot
  unsigned long long pid_namespace = 0;  // the one its pid is counted in
};

// For example, "4711-98765-4026531836-Ab3dE9" yields pid 4711, start 98765 and namespace
// 4026531836; a missing dash, a non-digit in a number or a suffix of another length yields
// nothing.
std::optional<FolderOwner> folder_owner(std::string_view rest) {
  std::vector<std::optional<unsigned long long>> numbers;
  for (int field = 0; field < 3; ++field) {
    const std::size_t dash = rest.find('-');
    if (dash == rest.npos) return std::nullopt;
    numbers.push_back(plain_number(rest.substr(0, dash)));
    if (!numbers.back()) return std::nullopt;
    rest.remove_prefix(dash + 1);
  }
  // What is left is mkdtemp's six characters.
  if (rest.size() != 6 || rest.find('-') != rest.npos) return std::nullopt;
  // Pid 0 would make kill() address the caller's own process group, and a value above pid_t's
  // range would change in the cast.
  if (*numbers[0] == 0 ||
      *numbers[0] > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return FolderOwner{static_cast<pid_t>(*numbers[0]), *numbers[1], *numbers[2]};
}

// This process's pid namespace: a pid from another one (a container sharing the folder) says
// nothing here.
unsigned long long own_pid_namespace() {
  struct stat info {};
  if (::stat("/proc/self/ns/pid", &info) != 0) return 0;
  return info.st_ino;
}

}  // namespace

std::string make_token() {
  std::array<unsigned char, 16> bytes{};
  std::ifstream random("/dev/urandom", std::ios::binary);
  // A short read fails too, so a token never rests on fewer than 16 random bytes.
  if (!random.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
    throw std::runtime_error("cannot read the secure random source /dev/urandom");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0x0f]);
  }
  return token;
}

bool tokens_equal(std::string_view received, std::string_view expected) {
  // Walk the whole expected token whatever arrived, so the time tells nothing but its length.
  unsigned char difference = received.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Missing characters count as zero; surplus ones are not looked at, since the length check has
    // already set the difference.
    const char got = i < received.size() ? received[i] : '\0';
    difference |= static_cast<unsigned char>(got ^ expected[i]);
  }
  return difference == 0;
}

std::string startup_script(std::uint16_t port, std::string_view token) {
  std::string quoted;
  for (char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::invalid_argument("the token must not contain control characters");
    }
    // Escaped so that the token cannot end the quoted string early: a"b is written as a\"b.
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "QuorvaneUtil.RunBrimvaultDaemon " + std::to_string(port) + " \"" + quoted + "\"\n";
}

std::filesystem::path temp_folder() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base;
}

std::vector<std::filesystem::path> remove_abandoned_folders(const std::filesystem::path& parent) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  // A parent that cannot be opened, or an error while stepping, ends the sweep without throwing;
  // what was removed so far is still returned.
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    const std::optional<FolderOwner> owner =
        folder_owner(std::string_view(name).substr(kFolderPrefix.size()));
    if (!owner || owner->pid_namespace != own_pid_namespace()) continue;
    struct stat info {};
    // lstat does not follow a link, so one with a matching name is seen as a link and skipped.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    const std::optional<unsigned long long> running = start_time(owner->pid);
    // The same pid with the same start time means the maker still runs; a different start time
    // means the pid was reused.
    if (running && *running == owner->started) continue;
    // A process that cannot be looked at, though it exists, may be the folder's.
    if (!running && (::kill(owner->pid, 0) == 0 || errno == EPERM)) continue;
    std::error_code failed;
    std::filesystem::remove_all(entry.path(), failed);
    if (!failed) removed.push_back(entry.path());
  }
  return removed;
}

PrivateDir::PrivateDir(const std::filesystem::path& parent) {
  const std::optional<unsigned long long> started = start_time(::getpid());
  if (!started) throw std::runtime_error("cannot read this process's start time in /proc");
  std::string pattern =
      (parent / (std::string(kFolderPrefix) + std::to_string(::getpid()) + "-" +
                 std::to_string(*started) + "-" + std::to_string(own_pid_namespace()) + "-XXXXXX"))
          .string();
  // mkdtemp replaces the X's in place and creates the folder with mode 0700, so the path is known
  // only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw system_failure("cannot create a private folder in " + parent.string());
  }
  path_ = pattern;
}

PrivateDir::~PrivateDir() {
  // A failed removal is swallowed, since an exception leaving the destructor would end the
  // process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path PrivateDir::write_private_file(const std::string& name,
                                                     std::string_view text) const {
  const std::filesystem::path file = path_ / name;
  write_new_private_file(file, text);
  return file;
}

}  // namespace brimvault::worker
