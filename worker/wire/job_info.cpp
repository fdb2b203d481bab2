/*
 * Turns job-info JSON into lookup tables once, then answers farm requests from them one at a time.
 * load() and parse() share read(), which reports a fault without saying where the text came from;
 * each of the two adds its own prefix. Reading is strict, so a wrong type or an unknown top-level
 * entry throws, while answer() turns a failed lookup into a refusal text. Path mapping is the
 * exception: it has an answer for any name.
 */
#include "worker/wire/job_info.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brimvault::worker {

namespace {

using nlohmann::json;

// Builds the error without throwing it, so that each caller's own throw visibly ends its path.
std::runtime_error bad(const std::string& where, const std::string& what) {
  return std::runtime_error(where + ": " + what);
}

// `where` is the path of the object inside the JSON and grows with the key, so a number under
// jobInfo.Name is reported as "jobInfo.Name: must be a text".
std::map<std::string, std::string> read_strings(const json& object, const std::string& where) {
  if (!object.is_object()) throw bad(where, "must be an object of texts");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) throw bad(where + "." + key, "must be a text");
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

std::vector<std::string> read_string_list(const json& array, const std::string& where) {
  if (!array.is_array()) throw bad(where, "must be a list of texts");
  std::vector<std::string> out;
  // Counts by index because the message names the bad element from zero: auxFiles[2] is the third.
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (!array[i].is_string()) throw bad(where + "[" + std::to_string(i) + "]", "must be a text");
    out.push_back(array[i].get<std::string>());
  }
  return out;
}

// A decimal index as the module writes it; anything else is no index at all.
std::optional<std::size_t> parse_index(std::string_view text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars skips no spaces and takes no plus sign, and the test against `end` rejects
  // leftovers: "12" gives 12, while "", " 3", "+3" and "3x" give nothing. A number too large for
  // int fails through `ec`.
  if (ec != std::errc() || ptr != end || value < 0) return std::nullopt;
  return static_cast<std::size_t>(value);
}

// Maps one character to one character, which lets map_path() compare by position and cut by
// length. Only ASCII letters are folded, whatever the locale.
char fold(char c) {
  if (c == '/') return '\\';
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

std::string success(std::string_view value) {
  return std::string(kSuccessPrefix) + std::string(value);
}

std::string refusal(std::string_view why) {
  return std::string(kRefusalPrefix) + std::string(why);
}

}  // namespace

JobInfo JobInfo::load(const std::filesystem::path& file) {
  const std::string name = "job info '" + file.string() + "'";
  // Binary mode hands the bytes to the parser without line-end translation.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(name + ": cannot read the file");
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return read(text.str());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(name + ": " + e.what());
  }
}

JobInfo JobInfo::parse(std::string_view json_text) {
  try {
    return read(json_text);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("job info: ") + e.what());
  }
}

JobInfo JobInfo::read(std::string_view json_text) {
  // The JSON library's exceptions do not derive from std::runtime_error, so they are converted
  // here; otherwise they would pass the handlers in load() and parse() and reach the caller
  // without a prefix.
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::exception& e) {
    // Also a number too large for a double, which the parser reports as out of range.
    throw std::runtime_error(std::string("not valid JSON: ") + e.what());
  }
  if (!root.is_object()) throw bad("top level", "must be an object");
  JobInfo info;
  for (const auto& [key, value] : root.items()) {
    if (key == "jobInfo") {
      info.job_info_ = read_strings(value, key);
    } else if (key == "submitInfo") {
      if (!value.is_object()) throw bad(key, "must be an object");
      for (const auto& [entry, entry_value] : value.items()) {
        const std::string where = key + "." + entry;
        // The JSON type decides which table an entry lands in: a text serves entry requests, a
        // list serves count and element requests. Asking for the element count of a text entry is
        // therefore refused.
        if (entry_value.is_string()) {
          info.submit_values_.emplace(entry, entry_value.get<std::string>());
        } else if (entry_value.is_array()) {
          info.submit_elements_.emplace(entry, read_string_list(entry_value, where));
        } else {
          throw bad(where, "must be a text or a list of texts");
        }
      }
    } else if (key == "auxFiles") {
      info.aux_files_ = read_string_list(value, key);
    } else if (key == "pathMapping") {
      if (!value.is_array()) throw bad(key, "must be a list of rules");
      for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string where = key + "[" + std::to_string(i) + "]";
        const std::map<std::string, std::string> rule = read_strings(value[i], where);
        // The size test together with both lookups also rejects a rule with an extra key, and
        // makes the at() calls below certain to succeed.
        if (rule.size() != 2 || !rule.contains("from") || !rule.contains("to")) {
          throw bad(where, "must have exactly the texts \"from\" and \"to\"");
        }
        // An empty `from` would match every file name in map_path() and keep all later rules from
        // being reached.
        if (rule.at("from").empty()) throw bad(where + ".from", "must not be empty");
        // File order is kept because map_path() gives earlier rules precedence.
        info.path_mappings_.push_back({rule.at("from"), rule.at("to")});
      }
    } else {
      throw bad(key, "unknown entry (expected jobInfo, submitInfo, auxFiles, pathMapping)");
    }
  }
  return info;
}

std::string JobInfo::answer(const FarmRequest& request) const {
  const std::string& arg = request.argument;
  switch (request.type) {
    case RequestType::job_info_entry:
      if (auto it = job_info_.find(arg); it != job_info_.end()) return success(it->second);
      return refusal("no job info entry " + arg);
    case RequestType::submit_info_entry:
      if (auto it = submit_values_.find(arg); it != submit_values_.end()) {
        return success(it->second);
      }
      return refusal("no submit info entry " + arg);
    case RequestType::submit_info_entry_element_count:
      if (auto it = submit_elements_.find(arg); it != submit_elements_.end()) {
        return success(std::to_string(it->second.size()));
      }
      return refusal("no submit info elements for " + arg);
    case RequestType::submit_info_entry_element: {
      // Only the first comma splits, so "2,Files,old" asks for element 2 of the key "Files,old".
      const std::size_t comma = arg.find(',');
      if (comma == std::string::npos) return refusal("malformed element request " + arg);
      const std::optional<std::size_t> index = parse_index(std::string_view(arg).substr(0, comma));
      const std::string key = arg.substr(comma + 1);
      const auto it = submit_elements_.find(key);
      // The key is checked before the index, so a request with both wrong is refused for its key.
      if (it == submit_elements_.end()) return refusal("no submit info elements for " + key);
      // Indexes count from zero: a list of three serves 0 to 2. A malformed index and one past the
      // end get the same refusal.
      if (!index || *index >= it->second.size()) {
        return refusal("no element " + arg.substr(0, comma) + " of " + key);
      }
      return success(it->second[*index]);
    }
    case RequestType::aux_file: {
      const std::optional<std::size_t> index = parse_index(arg);
      if (!index || *index >= aux_files_.size()) return refusal("no aux file " + arg);
      return success(aux_files_[*index]);
    }
    // Never refused: a name that no rule matches goes back unchanged as a success.
    case RequestType::path_mapped_filename:
      return success(map_path(arg));
  }
  // Reached only by a request type that no case above handles.
  return refusal("unknown request");
}

std::string JobInfo::map_path(std::string_view file_name) const {
  for (const PathMapping& rule : path_mappings_) {
    // A prefix longer than the name cannot match, and skipping it keeps file_name[i] in range
    // below.
    if (rule.from.size() > file_name.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < rule.from.size() && match; ++i) {
      match = fold(rule.from[i]) == fold(file_name[i]);
    }
    // The first match ends the search and its result is not mapped again. With `from` "X:/proj"
    // and `to` "/mnt/proj", the name "x:\proj\a.dat" becomes "/mnt/proj\a.dat": the rest keeps its
    // own case and slashes.
    if (match) return rule.to + std::string(file_name.substr(rule.from.size()));
  }
  return std::string(file_name);
}

}  // namespace brimvault::worker
