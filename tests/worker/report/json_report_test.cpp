/*
 * Changes one job step by step and compares two ways of writing its JSON report after each change:
 * a JsonReport object kept through the whole test, and json_report called afresh. The comparison
 * alone would miss a mistake that both share, so the end state is also checked against the text
 * written out in full. The drive mapping is set in the environment before the first report and
 * removed at the end, so that later tests do not see it.
 */
#include "worker/report/summary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace brimvault::worker {
namespace {

// Leaves CPU time, memory, files, previews and error at their defaults, which the report writes as
// null, empty lists and empty text.
FrameResult finished(int number, FrameStatus status) {
  FrameResult frame;
  frame.frame = number;
  frame.status = status;
  frame.attempts = 1;
  frame.wall_seconds = 0.25;
  return frame;
}

// A job of every status, as the journal sees it frame by frame: the report kept across the
// updates must be the report of the job as it stands, byte for byte.
TEST(WorkerJsonReport, KeptFramesGiveTheSameBytesAsTheWholeReport) {
  ::setenv("BRIMVAULT_DRIVES", "C=/srv/c", 1);
  JobResult job;
  job.running = true;
  // These frames have only a number; 5 and 6 stay that way to the end and come out as not rendered
  // with 0 attempts.
  for (int number : {1, 2, 3, 4, 5, 6}) {
    FrameResult frame;
    frame.frame = number;
    job.frames.push_back(frame);
  }
  JsonReport kept;
  const auto check = [&](const std::string& step) {
    // kept is the same object at each step, so text it still holds from an earlier step and that
    // is no longer true would show here.
    EXPECT_EQ(kept.text(job), json_report(job)) << step;
  };
  check("the start");
  job.frames[0] = finished(1, FrameStatus::done);
  job.frames[0].cpu_seconds = 0.125;
  job.frames[0].peak_memory = 1048576;
  // Only drive C is mapped: the first name becomes /srv/c/out/a0001.exr, while the one on Q gets a
  // null path.
  job.frames[0].files = {"C:\\out\\a0001.exr", "Q:\\out\\b0001.png"};
  job.frames[0].previews = {"C:\\out\\a0001.jpg"};
  job.wall_seconds = 1.5;
  job.host_starts = 1;
  check("a done frame");
  job.frames[1] = finished(2, FrameStatus::skipped);
  job.frames[1].files = {"C:\\out\\a0002.exr"};
  job.frames[1].resumed = true;
  check("a skipped frame");
  job.frames[2] = finished(3, FrameStatus::failed);
  job.frames[2].attempts = 3;
  // Quotes, line break and tab must be escaped, while the two bytes of the accented letter pass
  // through as they are.
  job.frames[2].error = "the host said \"no\"\n\tand \xc3\xa9 then";
  check("a failed frame");
  // A done frame can turn failed later (its files were another frame's).
  job.frames[0].status = FrameStatus::failed;
  job.frames[0].error = "its files are frame 2's";
  check("a done frame turned failed");
  job.frames[3] = finished(4, FrameStatus::interrupted);
  // A measured zero is not the same as no value: it is written as 0.0, where frames without a
  // value get null.
  job.frames[3].cpu_seconds = 0;
  job.running = false;
  job.end = JobEnd::signalled;
  // The exit code in the totals follows from it: 128 + 15 = 143.
  job.signal = 15;
  job.reason = "SIGTERM";
  check("the end");

  EXPECT_EQ(kept.text(job), R"({
  "frames": [
    {
      "frame": 1,
      "status": "failed",
      "attempts": 1,
      "wallSeconds": 0.25,
      "cpuSeconds": 0.125,
      "peakMemoryBytes": 1048576,
      "files": [
        {
          "name": "C:\\out\\a0001.exr",
          "path": "/srv/c/out/a0001.exr"
        },
        {
          "name": "Q:\\out\\b0001.png",
          "path": null
        }
      ],
      "previews": [
        {
          "name": "C:\\out\\a0001.jpg",
          "path": "/srv/c/out/a0001.jpg"
        }
      ],
      "error": "its files are frame 2's",
      "resumed": false
    },
    {
      "frame": 2,
      "status": "skipped",
      "attempts": 1,
      "wallSeconds": 0.25,
      "cpuSeconds": null,
      "peakMemoryBytes": null,
      "files": [
        {
          "name": "C:\\out\\a0002.exr",
          "path": "/srv/c/out/a0002.exr"
        }
      ],
      "previews": [],
      "error": "",
      "resumed": true
    },
    {
      "frame": 3,
      "status": "failed",
      "attempts": 3,
      "wallSeconds": 0.25,
      "cpuSeconds": null,
      "peakMemoryBytes": null,
      "files": [],
      "previews": [],
      "error": "the host said \"no\"\n\tand é then",
      "resumed": false
    },
    {
      "frame": 4,
      "status": "interrupted",
      "attempts": 1,
      "wallSeconds": 0.25,
      "cpuSeconds": 0.0,
      "peakMemoryBytes": null,
      "files": [],
      "previews": [],
      "error": "",
      "resumed": false
    },
    {
      "frame": 5,
      "status": "not rendered",
      "attempts": 0,
      "wallSeconds": 0.0,
      "cpuSeconds": null,
      "peakMemoryBytes": null,
      "files": [],
      "previews": [],
      "error": "",
      "resumed": false
    },
    {
      "frame": 6,
      "status": "not rendered",
      "attempts": 0,
      "wallSeconds": 0.0,
      "cpuSeconds": null,
      "peakMemoryBytes": null,
      "files": [],
      "previews": [],
      "error": "",
      "resumed": false
    }
  ],
  "totals": {
    "frames": 6,
    "done": 0,
    "skipped": 1,
    "failed": 2,
    "interrupted": 1,
    "notRendered": 2,
    "resumed": 1,
    "wallSeconds": 1.5,
    "cpuSeconds": 0.125,
    "hostStarts": 1,
    "end": "signalled",
    "reason": "SIGTERM",
    "exitCode": 143
  }
}
)");
  // A job of no frames, and one cut short.
  job.frames.clear();
  // The kept object has seen six frames by now and must drop them all.
  check("no frames");
  ::unsetenv("BRIMVAULT_DRIVES");
}

}  // namespace
}  // namespace brimvault::worker
