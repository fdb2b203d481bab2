#include "job_fixture.h"

#include <filesystem>

#include "job/dispatcher.h"
#include "support/log.h"
#include "support/text.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault {

namespace testing {
namespace {

const char* const kSentinel = "--end of replies--";

// Made before any test runs, so that the first job state opens its log here.
const std::filesystem::path& logFolder = fixtures::program_tmp();

}  // namespace

std::vector<std::wstring> LoopbackPeer::read_until(const std::string& sentinel) {
  std::vector<std::wstring> frames;
  for (std::string frame = read(); frame != sentinel; frame = read()) {
    frames.push_back(from_utf8(frame));
  }
  return frames;
}

const std::string& log_folder() {
  static const std::string path = logFolder.string();
  return path;
}

std::string log_text() {
  return fixtures::read_file(logFolder / "brimvault.log");
}

JobFixture::JobFixture() : logStart_(log_text().size()) {
  session.connect("127.0.0.1", peer.port(), 1);
  peer.accept();
}

std::vector<std::wstring> JobFixture::run(JobState& target, const std::wstring& line) {
  Dispatch(target, line, session);
  // The module sends nothing after the command's replies, so a frame of our own marks their end.
  session.send(kSentinel);
  return peer.read_until(kSentinel);
}

std::string JobFixture::new_log() const {
  return log_text().substr(logStart_);
}

}  // namespace testing
}  // namespace brimvault
