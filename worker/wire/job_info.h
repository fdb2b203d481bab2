// The worker's answers to the module's farm requests, read from a job-info JSON file.
// Errors: load() throws std::runtime_error naming the file and the bad entry; answer() never
// throws, a request it cannot serve gets a refusal.
#pragma once

#include "worker/wire/protocol.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brimvault::worker {

/// One path-mapping rule: a file name that starts with `from` gets `to` in its place.
struct PathMapping {
  std::string from;
  std::string to;
};

/// Job and submission information, auxiliary files and path-mapping rules of one job.
class JobInfo {
 public:
  /// An empty job: every lookup is refused and path mapping returns names unchanged.
  JobInfo() = default;

  /// Reads a job-info file; throws std::runtime_error with the file name and the fault.
  static JobInfo load(const std::filesystem::path& file);

  /// Parses job-info JSON text; throws std::runtime_error naming the bad entry.
  static JobInfo parse(std::string_view json_text);

  /// Returns the message that answers `request`: "SUCCESS: " + value, or a refusal.
  std::string answer(const FarmRequest& request) const;

  /// Adds a path-mapping rule after those already there.
  void add_path_mapping(PathMapping rule) { path_mappings_.push_back(std::move(rule)); }

  /// Maps `file_name` by the first rule whose `from` starts it, comparing letters without case
  /// and both slashes as one; returns the name unchanged when no rule applies.
  std::string map_path(std::string_view file_name) const;

 private:
  static JobInfo read(std::string_view json_text);

  std::map<std::string, std::string> job_info_;
  std::map<std::string, std::string> submit_values_;
  std::map<std::string, std::vector<std::string>> submit_elements_;
  std::vector<std::string> aux_files_;
  std::vector<PathMapping> path_mappings_;
};

}  // namespace brimvault::worker
