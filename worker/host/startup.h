// What the worker hands the host to start a session: a secret token and a startup script in a
// folder only the worker's user can enter.
// Errors: std::runtime_error with the failing step and the system's reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimvault::worker {

/// Returns 32 hex digits from the system's secure random source; throws when it is unreadable.
std::string make_token();

/// Compares a received token with the expected one in time that does not depend on where
/// they differ.
bool tokens_equal(std::string_view received, std::string_view expected);

/// Returns the startup script: one MAXScript line that runs the session on `port` with `token`.
/// Throws std::invalid_argument when the token holds a control character.
std::string startup_script(std::uint16_t port, std::string_view token);

/// The system's temporary folder: TMPDIR (or TMP), else /tmp.
std::filesystem::path temp_folder();

/// Removes the private folders in `parent` that workers left behind when they were killed
/// outright: the folders of this user whose process is gone (no process of that pid, or one
/// that started at another time). Never another user's, a live process's or a link. Returns
/// those removed.
std::vector<std::filesystem::path> remove_abandoned_folders(const std::filesystem::path& parent);

/// A private temporary folder (mode 0700), removed with everything in it on destruction.
class PrivateDir {
 public:
  /// Creates a fresh folder in `parent`, named for this process (its pid and start time) so that
  /// a later worker can tell when it was left behind.
  explicit PrivateDir(const std::filesystem::path& parent = temp_folder());
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  /// The folder's path.
  const std::filesystem::path& path() const { return path_; }

  /// Writes `text` to a new file `name` in the folder, readable only by its user (0600).
  std::filesystem::path write_private_file(const std::string& name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace brimvault::worker
