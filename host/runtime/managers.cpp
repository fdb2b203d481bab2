// The host's gamma and path-configuration managers.
#include <fstream>
#include <map>
#include <string>

#include "host/runtime/text.h"
#include "host/sdk/gamma.h"
#include "host/sdk/path_config.h"
#include "platform/codepage.h"
#include "platform/files.h"

GammaMgr gammaMgr;

namespace brimvault::host {

namespace {

std::wstring trimmed(const std::wstring& text) {
  const auto first = text.find_first_not_of(L" \t\r\n");
  if (first == std::wstring::npos) return L"";
  return text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
}

// Keeps all entries in one flat map keyed "section/key", so a lookup must match the file's
// spelling and case exactly. Loading and merging differ only in whether the old entries are
// dropped first.
class PathConfigMgr : public IPathConfigMgr {
 public:
  bool LoadPathConfigFile(const MCHAR* fileName) override { return read(fileName, true); }
  bool MergePathConfigFile(const MCHAR* fileName) override { return read(fileName, false); }
  std::wstring GetEntry(const MCHAR* section, const MCHAR* key) const override {
    const auto found =
        entries_.find(std::wstring(section ? section : L"") + L"/" + (key ? key : L""));
    return found == entries_.end() ? L"" : found->second;
  }
  const MCHAR* GetLastFile() const override { return last_file_.c_str(); }

 private:
  // Parses into a local map and touches the members only at the end, so a file that cannot be
  // opened or a line that is not UTF-8 leaves the earlier entries and last file as they were.
  bool read(const MCHAR* fileName, bool replace) {
    if (!fileName) return false;
    std::string native;
    if (platform::native_path(fileName, native) != 0) return false;
    std::ifstream in(native);
    if (!in) return false;
    std::map<std::wstring, std::wstring> read;
    std::wstring section;
    std::string raw;
    while (std::getline(in, raw)) {
      std::wstring wide;
      if (!platform::utf8_to_wide(raw, wide)) return false;  // not UTF-8 text
      const std::wstring line = trimmed(wide);
      if (line.empty() || line[0] == L';') continue;
      if (line.front() == L'[' && line.back() == L']') {
        // "[]" gives an empty section name, the same one that holds entries standing before the
        // first header.
        section = trimmed(line.substr(1, line.size() - 2));
        continue;
      }
      const auto equals = line.find(L'=');
      if (equals == std::wstring::npos) continue;
      // Splits at the first equals sign, so the value may hold more of them: "out = a=b" under
      // "[Dirs]" stores "a=b" at "Dirs/out". A key repeated in the file keeps its last value.
      read[section + L"/" + trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
    }
    if (replace) entries_.clear();
    for (auto& [key, value] : read) entries_[key] = value;
    last_file_ = fileName;
    return true;
  }

  std::map<std::wstring, std::wstring> entries_;
  std::wstring last_file_;
};

}  // namespace

}  // namespace brimvault::host

IPathConfigMgr* IPathConfigMgr::GetPathConfigMgr() {
  static brimvault::host::PathConfigMgr manager;
  return &manager;
}
