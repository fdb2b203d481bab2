/*
 * Replaces a report file in one step, and reads back which frames such a file records as finished.
 * A write fills a randomly named file in the target's own directory, syncs and closes it, then
 * renames it over the target; a read parses the whole file and keeps the entries that need no
 * rendering. The two halves share no state but the file itself, so the keys looked up here have to
 * match those frame_entry in summary.cpp puts out.
 */
#include "worker/report/journal.h"

#include "worker/host/private_files.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace brimvault::worker {

namespace {

// Takes the reason from errno, so it belongs directly after the failed call, before another call
// can change it.
std::runtime_error system_failure(const std::string& what, const std::filesystem::path& file) {
  return std::runtime_error(what + " " + file.string() + ": " + std::strerror(errno));
}

std::string random_suffix() {
  std::random_device device;
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(device()));
  return text;
}

}  // namespace

void write_atomically(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  std::filesystem::path target = file;
  // A rename would replace the link itself, so the link is resolved first. canonical needs an
  // existing file, so a dangling link ends in the error below.
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::symlink) {
    target = std::filesystem::canonical(file, ec);
    if (ec) throw std::runtime_error("cannot write " + file.string() + ": " + ec.message());
  }
  const std::filesystem::file_status status = std::filesystem::status(target, ec);
  // Renaming over a device or pipe would put a plain file in its place. A target that does not
  // exist yet goes on to the temporary file.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) throw system_failure("cannot write", file);
    write_all(fd.get(), text, file);
    return;
  }
  const std::filesystem::path temporary =
      target.parent_path() / ("." + target.filename().string() + "." + random_suffix());
  // O_EXCL makes a name already taken an error, so the unlink below removes a file created by this
  // call and no other.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) throw system_failure("cannot write", file);
  try {
    write_all(fd.get(), text, file);
    // Synced before the rename, so that after a crash the name does not lead to contents that
    // never reached the disk.
    if (::fsync(fd.get()) != 0) throw system_failure("cannot write", file);
    // release() gives up ownership first, or UniqueFd would close the descriptor a second time.
    if (::close(fd.release()) != 0) throw system_failure("cannot write", file);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
      throw system_failure("cannot write", file);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

std::vector<FrameResult> read_done_frames(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw system_failure("cannot read", file);
  const nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
  const auto bad = [&](const std::string& why) {
    return std::runtime_error(file.string() + " is not a report of this worker: " + why);
  };
  if (report.is_discarded()) throw bad("not JSON");
  if (!report.is_object() || !report.contains("frames") || !report["frames"].is_array()) {
    throw bad("no \"frames\" list");
  }
  std::vector<FrameResult> done;
  try {
    for (const nlohmann::json& entry : report["frames"]) {
      // One malformed entry rejects the whole report, even where its status would have been passed
      // over.
      if (!entry.is_object() || !entry.contains("frame") || !entry["frame"].is_number_integer() ||
          !entry.contains("status") || !entry["status"].is_string()) {
        throw bad("a frame without a number or a status");
      }
      // A skipped frame's file was there and decoded: as good as done.
      const bool skipped = entry["status"] == status_word(FrameStatus::skipped);
      if (!skipped && entry["status"] != status_word(FrameStatus::done)) continue;
      FrameResult frame;
      frame.frame = entry["frame"].get<int>();
      frame.status = skipped ? FrameStatus::skipped : FrameStatus::done;
      // value() falls back to the default for a missing key but throws for a wrong type; the catch
      // below turns that into a bad-report error.
      frame.attempts = entry.value("attempts", 0);
      frame.wall_seconds = entry.value("wallSeconds", 0.0);
      // frame_entry writes null for a figure that was not measured; null is no number, so the
      // optional stays empty.
      if (entry.contains("cpuSeconds") && entry["cpuSeconds"].is_number()) {
        frame.cpu_seconds = entry["cpuSeconds"].get<double>();
      }
      if (entry.contains("peakMemoryBytes") && entry["peakMemoryBytes"].is_number_unsigned()) {
        frame.peak_memory = entry["peakMemoryBytes"].get<std::uint64_t>();
      }
      // A file is {"name": ..., "path": ...}; reports of earlier versions held the name alone.
      const auto names = [&](const char* key, std::vector<std::string>& into) {
        if (!entry.contains(key) || !entry[key].is_array()) return;
        for (const nlohmann::json& listed : entry[key]) {
          const nlohmann::json& name =
              listed.is_object() && listed.contains("name") ? listed["name"] : listed;
          if (!name.is_string()) throw bad("a file name that is not text");
          into.push_back(name.get<std::string>());
        }
      };
      names("files", frame.files);
      names("previews", frame.previews);
      done.push_back(std::move(frame));
    }
  } catch (const nlohmann::json::exception& e) {
    throw bad(e.what());
  }
  return done;
}

}  // namespace brimvault::worker
