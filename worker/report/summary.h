// The report of a finished job: a table for people, JSON for a farm, and a contact sheet of the
// rendered frames.
// Errors: JsonReport::write and write_contact_sheet throw std::runtime_error naming the file.
#pragma once

#include "worker/job/result.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace brimvault::worker {

/// Writes the table: frame, status, wall time, CPU time, peak memory, attempts, files; then the
/// totals line.
void write_table(std::ostream& out, const JobResult& result);

/// Writes the totals line alone: frames done, time, host CPU, host starts, how the job ended.
void write_totals(std::ostream& out, const JobResult& result);

/// The JSON report: "frames" (one object per frame) and "totals".
std::string json_report(const JobResult& result);

/// The JSON report of a job as it goes, written again after every frame: each frame's text is
/// kept and made again only when the frame has changed, so that a write late in a long job
/// costs little more than the bytes.
class JsonReport {
 public:
  /// json_report(result), from the kept text of the frames unchanged since the last call.
  const std::string& text(const JobResult& result);

  /// Replaces `file` with text(result), atomically (write_atomically).
  void write(const std::filesystem::path& file, const JobResult& result);

 private:
  struct Kept {
    FrameResult frame;
    std::string text;  ///< empty until made
  };
  std::vector<Kept> frames_;
  std::string text_;
};

/// Writes a grid of thumbnails of the done frames' main outputs to `file`, each labelled with its
/// frame number when a font is available; returns the number of thumbnails.
int write_contact_sheet(const std::filesystem::path& file, const JobResult& result);

}  // namespace brimvault::worker
