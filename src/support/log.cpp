#include "support/log.h"

#include <filesystem>
#include <fstream>
#include <locale>
#include <optional>
#include <streambuf>
#include <string>

#include "platform/environment.h"
#include "platform/files.h"

namespace brimvault {

// Writes every line feed as CR LF, as a text-mode file does on Windows, onto a binary filebuf.
class LogStream::CrlfFileBuffer : public std::streambuf {
 public:
  // Native paths are UTF-8; through a filesystem path Windows opens them by their wide name.
  bool open(const std::string& native_path) {
    const std::filesystem::path path(
        std::u8string(reinterpret_cast<const char8_t*>(native_path.data()), native_path.size()));
    return file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary) != nullptr;
  }
  bool is_open() const { return file_.is_open(); }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (!file_.is_open()) return 0;
    std::streamsize start = 0;
    for (std::streamsize i = 0; i < count; ++i) {
      if (text[i] != '\n') continue;
      if (!put(text + start, i - start) || !put("\r\n", 2)) return 0;
      start = i + 1;
    }
    return put(text + start, count - start) ? count : 0;
  }

  int sync() override { return file_.is_open() ? file_.pubsync() : -1; }

 private:
  bool put(const char* text, std::streamsize count) { return file_.sputn(text, count) == count; }

  std::filebuf file_;
};

LogStream::LogStream() : std::ostream(nullptr), buffer_(std::make_unique<CrlfFileBuffer>()) {
  rdbuf(buffer_.get());
  // Numbers in the log are plain decimal whatever locale the host process has set.
  imbue(std::locale::classic());
}

LogStream::~LogStream() {
  flush();
  rdbuf(nullptr);
}

void LogStream::open() {
  if (open_attempted_) return;
  open_attempted_ = true;

  std::optional<std::wstring> folder;
  for (const wchar_t* name : {L"TMP", L"PATH", L"USERPROFILE"}) {
    folder = platform::get_environment(name);
    if (folder) break;
  }
  std::string native;
  if (folder) {
    path_ = *folder;
    if (!path_.empty() && path_.back() != L'\\') path_ += L'\\';
    path_ += L"brimvault.log";
    if (platform::native_path(path_, native) == platform::kErrorSuccess && buffer_->open(native)) {
      native_path_ = native;
      clear();
      return;
    }
  }
  setstate(std::ios::failbit);
}

bool LogStream::is_open() const {
  return buffer_->is_open();
}

// Made before the module's other global objects, which have the default priority, so that the
// job state may open it and any of them may write to it; destroyed after all of them.
[[gnu::init_priority(101)]] LogStream brimvault_log;

}  // namespace brimvault
