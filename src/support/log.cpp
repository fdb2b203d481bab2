#include "support/log.h"

#include <locale>
#include <optional>
#include <streambuf>
#include <string>

#include "platform/environment.h"
#include "platform/files.h"

namespace brimvault {

// Writes every line feed as CR LF, as a text-mode file does on Windows, onto the file's
// descriptor or handle, which the platform opened without following a link.
class LogStream::CrlfFileBuffer : public std::streambuf {
 public:
  ~CrlfFileBuffer() override {
    if (!is_open()) return;
    write_pending();
    platform::close_file(file_);
  }

  bool open(const std::string& native_path) {
    return platform::open_private_file(native_path, file_) == platform::kErrorSuccess;
  }
  bool is_open() const { return file_ != platform::kNoFile; }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (!is_open()) return 0;
    std::streamsize start = 0;
    for (std::streamsize i = 0; i < count; ++i) {
      if (text[i] != '\n') continue;
      put(text + start, i - start);
      put("\r\n", 2);
      start = i + 1;
    }
    put(text + start, count - start);
    return pending_.size() < kWriteAt || write_pending() ? count : 0;
  }

  int sync() override { return is_open() && write_pending() ? 0 : -1; }

 private:
  // Lines wait for std::endl, or until this much has gathered.
  static constexpr std::size_t kWriteAt = 8192;

  void put(const char* text, std::streamsize count) {
    pending_.append(text, static_cast<std::size_t>(count));
  }
  bool write_pending() {
    const bool written = platform::write_file(file_, pending_) == platform::kErrorSuccess;
    pending_.clear();
    return written;
  }

  platform::FileHandle file_ = platform::kNoFile;
  std::string pending_;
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
