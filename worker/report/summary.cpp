/*
 * Turns a job result into a text table, a JSON document and an image of thumbnails. write_table
 * prints one line per frame and ends with write_totals; JsonReport joins stored frame texts with
 * freshly made totals and hands the whole to write_atomically; write_contact_sheet opens the
 * rendered files again and scales them into a grid. The table and the JSON add up their totals
 * separately, in write_totals and totals_entry, so a change in how frames are counted concerns
 * both. The one state that outlives a call is JsonReport's store of frame texts.
 */
#include "worker/report/summary.h"

#include "worker/host/private_files.h"
#include "worker/job/output_check.h"
#include "worker/report/journal.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace brimvault::worker {

namespace {

// OpenImageIO's own default font is seldom installed; Debian's fonts-dejavu-core is.
constexpr const char* kFallbackFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// OpenImageIO spreads each scanline of a PNG write over its thread pool, and the hand-offs cost
// more than the work (the sheet takes 80 ms so, 9 ms on one thread); reading and resizing the
// frames gain from the pool, so it is one thread for the sheet's write only.
class OneThreadForTheWrite {
 public:
  // The thread count is a setting of the whole process, so the old value is kept for the
  // destructor to put back, also when an exception leaves the scope.
  OneThreadForTheWrite() {
    OIIO::getattribute("threads", threads_);
    OIIO::attribute("threads", 1);
  }
  ~OneThreadForTheWrite() { OIIO::attribute("threads", threads_); }
  OneThreadForTheWrite(const OneThreadForTheWrite&) = delete;
  OneThreadForTheWrite& operator=(const OneThreadForTheWrite&) = delete;

 private:
  int threads_ = 0;
};

std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// One decimal in units of 1024 * 1024 bytes: 157286400 gives "150.0".
std::string mebibytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string padded(std::string text, std::size_t width, bool right) {
  // Text wider than its column is returned whole: the line shifts, but no digits are lost.
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

std::string_view end_word(JobEnd end) {
  switch (end) {
    case JobEnd::completed:
      return "completed";
    case JobEnd::stopped_early:
      return "stopped early";
    case JobEnd::scene_not_loaded:
      return "scene not loaded";
    case JobEnd::host_gave_up:
      return "host gave up";
    // Shares the return after the switch, which also covers a value outside the enum. With no
    // default label, a compiler can warn when a new enumerator is not handled.
    case JobEnd::signalled:
      break;
  }
  return "signalled";
}

}  // namespace

void write_table(std::ostream& out, const JobResult& result) {
  out << "frame  status        wall s    cpu s  peak MiB  attempts  files\n";
  for (const FrameResult& frame : result.frames) {
    std::string files;
    for (const std::vector<std::string>* list : {&frame.files, &frame.previews}) {
      for (const std::string& file : *list) files += (files.empty() ? "" : ", ") + shown_path(file);
    }
    // A frame that is not done shows its error in place of its files, since both use the last
    // column, which has no fixed width.
    if (frame.status != FrameStatus::done && !frame.error.empty()) files = frame.error;
    out << padded(std::to_string(frame.frame), 5, true) << "  "
        << padded(std::string(frame.resumed ? "resumed" : status_word(frame.status)), 12, false)
        << "  " << padded(frame.attempts ? fixed(frame.wall_seconds) : "-", 7, true) << "  "
        << padded(frame.cpu_seconds ? fixed(*frame.cpu_seconds) : "-", 7, true) << "  "
        << padded(frame.peak_memory ? mebibytes(*frame.peak_memory) : "-", 8, true) << "  "
        << padded(std::to_string(frame.attempts), 8, true) << "  " << files << '\n';
  }
  write_totals(out, result);
}

void write_totals(std::ostream& out, const JobResult& result) {
  std::size_t done = 0;
  std::size_t skipped = 0;
  double cpu = 0;
  for (const FrameResult& frame : result.frames) {
    if (frame.status == FrameStatus::done) ++done;
    if (frame.status == FrameStatus::skipped) ++skipped;
    // A frame whose CPU time was not measured adds nothing, so the sum can be lower than the real
    // use.
    cpu += frame.cpu_seconds.value_or(0);
  }
  out << done << " of " << counted(result.frames.size(), "frame") << " done";
  if (skipped > 0) out << ", " << skipped << " skipped";
  out << " in " << fixed(result.wall_seconds) << " s (host CPU " << fixed(cpu) << " s, "
      << counted(result.host_starts, "host start") << ")";
  if (!result.reason.empty()) out << "; " << result.reason;
  out << '\n';
  out.flush();
}

namespace {

// ordered_json keeps the keys in the order they are set here. read_done_frames reads most of them
// back, so renaming a key or a status word makes existing reports unreadable or their frames count
// as not done.
nlohmann::ordered_json frame_entry(const FrameResult& frame) {
  nlohmann::ordered_json entry;
  entry["frame"] = frame.frame;
  entry["status"] = status_word(frame.status);
  entry["attempts"] = frame.attempts;
  entry["wallSeconds"] = frame.wall_seconds;
  // The explicit wrap gives both branches of the conditional one type; an unmeasured figure
  // becomes null, which differs from a measured 0.
  entry["cpuSeconds"] = frame.cpu_seconds ? nlohmann::ordered_json(*frame.cpu_seconds) : nullptr;
  entry["peakMemoryBytes"] =
      frame.peak_memory ? nlohmann::ordered_json(*frame.peak_memory) : nullptr;
  // The name as the module wrote it, and where it is on this node (null: a drive not mapped).
  auto listed = [](const std::vector<std::string>& names) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string& name : names) {
      const std::optional<std::filesystem::path> path = local_path(name);
      nlohmann::ordered_json file;
      file["name"] = name;
      file["path"] = path ? nlohmann::ordered_json(path->string()) : nullptr;
      list.push_back(file);
    }
    return list;
  };
  entry["files"] = listed(frame.files);
  entry["previews"] = listed(frame.previews);
  entry["error"] = frame.error;
  entry["resumed"] = frame.resumed;
  return entry;
}

nlohmann::ordered_json totals_entry(const JobResult& result) {
  // These words have to be the ones status_word returns. A word missing here would be counted
  // under its own key and show up in no total.
  std::map<std::string, int> counts = {
      {"done", 0}, {"skipped", 0}, {"failed", 0}, {"interrupted", 0}, {"not rendered", 0}};
  double cpu = 0;
  int resumed = 0;
  for (const FrameResult& frame : result.frames) {
    // Counted besides the frame's status, so "resumed" overlaps the other counts and must not be
    // added to them.
    if (frame.resumed) ++resumed;
    ++counts[std::string(status_word(frame.status))];
    cpu += frame.cpu_seconds.value_or(0);
  }
  nlohmann::ordered_json totals;
  totals["frames"] = result.frames.size();
  totals["done"] = counts["done"];
  totals["skipped"] = counts["skipped"];
  totals["failed"] = counts["failed"];
  totals["interrupted"] = counts["interrupted"];
  totals["notRendered"] = counts["not rendered"];
  totals["resumed"] = resumed;
  totals["wallSeconds"] = result.wall_seconds;
  totals["cpuSeconds"] = cpu;
  totals["hostStarts"] = result.host_starts;
  // Until the job is over, the end reads "running" and the exit code is null, so a report left
  // behind by a killed worker does not claim an outcome.
  totals["end"] = result.running ? "running" : end_word(result.end);
  totals["reason"] = result.reason;
  totals["exitCode"] =
      result.running ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(exit_code(result));
  return totals;
}

// `value` as dump(2) writes it `depth` levels down in a larger document: a newline in its text
// is always the layout's, as a string's own newlines are escaped.
void append_nested(std::string& text, const nlohmann::ordered_json& value, int depth) {
  // The first line gets no margin, as the caller has already placed the cursor. At depth 2 the
  // margin is 4 spaces, so a key that dump(2) indents by 2 lands at 6.
  const std::string margin(static_cast<std::size_t>(depth) * 2, ' ');
  for (const char c : value.dump(2)) {
    text += c;
    if (c == '\n') text += margin;
  }
}

}  // namespace

const std::string& JsonReport::text(const JobResult& result) {
  // Stored texts are matched to frames by position. Growing adds entries with empty text,
  // shrinking drops those at the end.
  frames_.resize(result.frames.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < result.frames.size(); ++i) {
    Kept& kept = frames_[i];
    // The test for empty text is needed besides the comparison: a new entry holds a default
    // FrameResult, which could equal the real frame and leave its text unmade.
    if (kept.text.empty() || kept.frame != result.frames[i]) {
      kept.frame = result.frames[i];
      kept.text.clear();
      append_nested(kept.text, frame_entry(kept.frame), 2);
    }
    // Six characters for the separator put before a frame: a comma, a newline and four spaces.
    size += kept.text.size() + 6;
  }
  text_.clear();
  // The 1024 is room for the totals and the outer braces. It affects reallocation alone; a longer
  // text still fits.
  text_.reserve(size + 1024);
  // The outer layout is spelled out by hand and has to agree with the depths given to
  // append_nested: 2 for a frame inside the list, 1 for the totals.
  text_ += "{\n  \"frames\": [";
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    text_ += i == 0 ? "\n    " : ",\n    ";
    text_ += frames_[i].text;
  }
  text_ += frames_.empty() ? "]" : "\n  ]";
  text_ += ",\n  \"totals\": ";
  append_nested(text_, totals_entry(result), 1);
  text_ += "\n}\n";
  // The reference is to the member, so the next call overwrites what the caller sees.
  return text_;
}

void JsonReport::write(const std::filesystem::path& file, const JobResult& result) {
  write_atomically(file, text(result));
}

std::string json_report(const JobResult& result) {
  // The reporter is a temporary; returning by value copies the text before it is destroyed.
  return JsonReport().text(result);
}

int write_contact_sheet(const std::filesystem::path& file, const JobResult& result) {
  constexpr int kThumbWidth = 160;
  constexpr int kThumbHeight = 120;
  constexpr int kLabel = 20;
  constexpr int kGap = 8;
  std::vector<std::pair<int, OIIO::ImageBuf>> thumbs;
  for (const FrameResult& frame : result.frames) {
    // Skipped frames get no thumbnail. A file that has no local path or cannot be read is passed
    // over below, so the count returned may be lower than the number of done frames.
    if (frame.status != FrameStatus::done || frame.files.empty()) continue;
    const std::optional<std::filesystem::path> path = local_path(frame.files.front());
    if (!path) continue;
    OIIO::ImageBuf source(path->string());
    if (!source.read(0, 0, true, OIIO::TypeDesc::FLOAT)) continue;
    const OIIO::ROI whole = source.roi();
    // Fit inside the cell, keeping the aspect.
    const double scale = std::min(static_cast<double>(kThumbWidth) / whole.width(),
                                  static_cast<double>(kThumbHeight) / whole.height());
    // A 1920x1080 image has scale min(0.083, 0.111) and becomes 160x90. The lower bound of 1
    // matters for extreme shapes: 4000x10 would otherwise round to a height of 0.
    const int width = std::max(1, static_cast<int>(std::lround(whole.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(whole.height() * scale)));
    // Grey images show as grey; alpha and further channels are left out.
    const int colour[] = {0, 1, 2};
    // With fewer than three channels, the first is repeated three times, so each thumbnail matches
    // the three-channel sheet.
    const int grey[] = {0, 0, 0};
    const OIIO::ImageBuf rgb = OIIO::ImageBufAlgo::channels(
        source, 3, source.nchannels() >= 3 ? OIIO::cspan<int>(colour) : OIIO::cspan<int>(grey));
    thumbs.emplace_back(frame.frame,
                        OIIO::ImageBufAlgo::resize(rgb, "", 0, OIIO::ROI(0, width, 0, height)));
  }
  // Thrown before the output is opened, so an existing sheet stays as it was; it also keeps
  // columns below from being 0 in the division.
  if (thumbs.empty()) throw std::runtime_error("no rendered frame to put on " + file.string());
  const int count = static_cast<int>(thumbs.size());
  const int columns = std::min(count, 6);
  // Rounds up: 8 thumbnails make 6 columns and (8 + 5) / 6 = 2 rows.
  const int rows = (count + columns - 1) / columns;
  const int cell_width = kThumbWidth + kGap;
  const int cell_height = kThumbHeight + kLabel + kGap;
  // The extra gap closes the right and bottom edges, as a cell includes just the gap after it.
  // Those 8 thumbnails need 6 * 168 + 8 = 1016 by 2 * 148 + 8 = 304 pixels.
  OIIO::ImageSpec spec(columns * cell_width + kGap, rows * cell_height + kGap, 3,
                       OIIO::TypeDesc::FLOAT);
  OIIO::ImageBuf sheet(spec);
  const float background[] = {0.15f, 0.15f, 0.15f};
  OIIO::ImageBufAlgo::fill(sheet, background);
  const float white[] = {1.f, 1.f, 1.f};
  for (int i = 0; i < count; ++i) {
    const int x = kGap + (i % columns) * cell_width;
    const int y = kGap + (i / columns) * cell_height;
    const OIIO::ImageBuf& thumb = thumbs[static_cast<std::size_t>(i)].second;
    // Centres the thumbnail in its cell: one 90 high starts (120 - 90) / 2 = 15 pixels down.
    const int dx = x + (kThumbWidth - thumb.spec().width) / 2;
    const int dy = y + (kThumbHeight - thumb.spec().height) / 2;
    OIIO::ImageBufAlgo::paste(sheet, dx, dy, 0, 0, thumb);
    // Without a font the label is left out; the grid is in frame order all the same.
    const std::string label = std::to_string(thumbs[static_cast<std::size_t>(i)].first);
    const int label_y = y + kThumbHeight + kLabel - 4;
    if (!OIIO::ImageBufAlgo::render_text(sheet, x + 2, label_y, label, 14, "", white)) {
      OIIO::ImageBufAlgo::render_text(sheet, x + 2, label_y, label, 14, kFallbackFont, white);
    }
  }
  // OpenImageIO writes the file where it stands, through a link, with the umask's mode.
  std::error_code ec;
  // Noted before the write, so that a failed one removes a partial file of its own making but not
  // a file that was there before.
  const bool existed = std::filesystem::exists(file, ec);
  const OneThreadForTheWrite one_thread;
  if (!sheet.write(file.string(), OIIO::TypeDesc::UINT8)) {
    if (!existed) std::filesystem::remove(file, ec);
    throw std::runtime_error("cannot write " + file.string() + ": " + sheet.geterror());
  }
  return count;
}

}  // namespace brimvault::worker
