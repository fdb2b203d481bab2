// brimvault-worker render as a farm runs it: a process with a command line, an exit status, a
// log on stdout and a JSON report; the host is the worker tests' fake host. A session's host is
// started the same way, and shown here to be.
#include <gtest/gtest.h>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder with paths for the scene, the output, the fake host's state and its
// record. A test builds an argument list, adds a host to it, runs the worker through render() and
// then reads what was left in the folder. Tests that run the worker more than once count on
// stdout.txt and stderr.txt holding the latest run alone.
class RenderE2E : public ::testing::Test {
 protected:
  // The scene holds just the marker, which is enough for the fake host. Tests that use
  // host_program() write a fuller scene over it.
  void SetUp() override {
    fs::create_directories(out);
    fs::create_directories(state);
    fixtures::write_file(scene, "{\"brimvaultScene\": 1}");
  }

  // Runs the worker with `args`, stdout and stderr to files in the folder, `environment` set;
  // returns its exit status (128 + the signal that killed it).
  int render(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& environment = {}) {
    return execute(render_launch(args, environment));
  }

  // Kept apart from render() so that a test can also start the worker without waiting for it, as
  // the one that signals a running task does.
  Launch render_launch(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& environment) {
    Launch launch = worker_launch(args);
    // The worker's own folders then appear in the test's folder, where work_folders() looks for
    // them, and never mix with those of another test.
    launch.tmp = folder.path();
    launch.environment = environment;
    launch.output = folder.path() / "stdout.txt";
    // The real host traps the faults a scene asks for; under the sanitizers it must get them.
    launch.trapsFaults = true;
    launch.errors = folder.path() / "stderr.txt";
    return launch;
  }

  // The live processes whose command line names this test's folder: the worker and its hosts.
  std::vector<pid_t> task_processes() const {
    // The folder's path marks the processes of this test, as it stands on their command lines. The
    // test's own process is not found this way, because the folder is made while it runs.
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = fixtures::read_file(entry.path() / "cmdline");
      const std::string stat = fixtures::read_file(entry.path() / "stat");
      // A stat line gives the pid, the name in parentheses and then the state, so ") Z " marks a
      // process that has ended and waits for its parent to collect it. Such a process does not
      // count as live.
      if (stat.find(") Z ") == std::string::npos &&
          cmdline.find(folder.path().string()) != std::string::npos) {
        // The entry's name is the pid, as in /proc/4321.
        pids.push_back(std::atoi(entry.path().filename().c_str()));
      }
    }
    return pids;
  }

  // Looks at the worker's log until it shows `text`; a bounded look, not a wait.
  bool log_shows(const std::string& text) const {
    // 6000 looks with 10 ms between them make at least a minute. After that the answer is false,
    // so a worker that never logs the text fails the test and does not hang it.
    for (int look = 0; look < 6000; ++look) {
      if (fixtures::read_file(folder.path() / "stdout.txt").find(text) != std::string::npos) {
        return true;
      }
      ::usleep(10000);
    }
    return false;
  }

  // Live processes whose command line names this test's folder: hosts the worker left behind.
  int processes_left() const {
    // Looks for the path of `out`, which fake_host() puts on the command line of the worker as
    // well as the host's. It therefore counts hosts alone only once render() has returned and the
    // worker is gone.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = fixtures::read_file(entry.path() / "cmdline");
      const std::string stat = fixtures::read_file(entry.path() / "stat");
      if (stat.find(") Z ") == std::string::npos &&
          cmdline.find(out.string()) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  // The fake host's arguments, as --host-arg options.
  std::vector<std::string> fake_host(const std::vector<std::string>& faults) {
    // Callers append the result to their own arguments, so one run gets both the host program and
    // what that host is to do. An empty `faults` gives a host that renders normally.
    std::vector<std::string> args = {"--host", WORKER_FAKE_HOST};
    std::vector<std::string> host = {"--out",        out.string(), "--state",
                                     state.string(), "--record",   record.string()};
    host.insert(host.end(), faults.begin(), faults.end());
    // Each argument is joined to its option by "=", so one that itself begins with dashes is not
    // taken for an option of the worker. {"--hang", "2"} becomes "--host-arg=--hang" and
    // "--host-arg=2".
    for (const std::string& arg : host) args.push_back("--host-arg=" + arg);
    return args;
  }

  // Must stay the first member: the paths below are initialised from it, in the order of
  // declaration.
  fixtures::TempFolder folder;
  fs::path out = folder.path() / "out";
  fs::path state = folder.path() / "state";
  fs::path record = folder.path() / "record.txt";
  fs::path scene = folder.path() / "shot.max";
};

TEST_F(RenderE2E, ASignalEndsTheJobCleanlyWithTheTruthInTheReport) {
  std::vector<std::string> args = {"render",   scene.string(),
                                   "--frames", "1-3",
                                   "--json",   (folder.path() / "report.json").string()};
  for (const std::string& arg : fake_host({"--term-parent", "2"})) args.push_back(arg);
  // 143 is 128 + 15, the usual status for an end by SIGTERM. The report gives the same number,
  // though the worker had time to finish the frame and write the report first.
  EXPECT_EQ(render(args), 143) << fixtures::read_file(folder.path() / "stderr.txt");
  EXPECT_EQ(processes_left(), 0);
  const nlohmann::json report =
      nlohmann::json::parse(fixtures::read_file(folder.path() / "report.json"));
  // Frame 2 finished within the grace, and its file checked out.
  EXPECT_EQ(report["frames"][0]["status"], "done");
  EXPECT_EQ(report["frames"][1]["status"], "done");
  EXPECT_EQ(report["frames"][2]["status"], "not rendered");
  EXPECT_EQ(report["frames"][1]["files"].size(), 1u);
  EXPECT_EQ(report["totals"]["exitCode"], 143);
  EXPECT_EQ(report["totals"]["reason"], "stopped by signal 15");
  // The module finished what it was doing and was told to end the job before the host went.
  const std::string recorded = fixtures::read_file(record);
  // Asks for the end of the record and not just for the line somewhere in it: no call may follow
  // EndJob. Together with the two checks below, it shows frame 2 rendered, frame 3 never begun and
  // the job closed.
  EXPECT_TRUE(recorded.ends_with("[EndJob]\n")) << recorded;
  EXPECT_NE(recorded.find("[RenderTask][2]\n"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("[RenderTask][3]\n"), std::string::npos) << recorded;
  const std::string log = fixtures::read_file(folder.path() / "stdout.txt");
  // Frame 1 is followed through its whole course, start, progress and end. Frame 2 has to be
  // reported done as well, although the signal came while the job was running.
  EXPECT_NE(log.find(" frame 1 started\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" frame 1 50 %\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" frame 1 done in "), std::string::npos) << log;
  EXPECT_NE(log.find(" stopping on SIGTERM: the frame in progress has up to 25 s to finish, then "
                     "the host is stopped; a second signal stops at once\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" frame 2 done in "), std::string::npos) << log;
  // This is a row of the closing table, where the frame number is padded, not one of the " frame
  // N" progress lines. A frame that was never begun still gets its row.
  EXPECT_NE(log.find("    3  not rendered"), std::string::npos) << log;
}

TEST_F(RenderE2E, AWorkerKilledOutrightTakesItsHostWithIt) {
  std::vector<std::string> args = {"render", scene.string(), "--frames", "1-3"};
  for (const std::string& arg : fake_host({"--kill-parent", "2"})) args.push_back(arg);
  // SIGKILL cannot be caught, so the worker has no chance to stop its host itself. The status is
  // 128 + 9 = 137.
  EXPECT_EQ(render(args), 128 + SIGKILL);
  // The kernel ends the host as the worker goes; a bounded look, not a wait.
  for (int look = 0; look < 500 && processes_left() > 0; ++look) ::usleep(10000);
  EXPECT_EQ(processes_left(), 0);
}

// The worker's own folders in `tmp`, by name.
std::vector<std::string> work_folders(const fs::path& tmp) {
  // The order in which a directory is read is not fixed. Sorting the names lets callers compare
  // the result with a list, which they have to sort too.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("brimvault-worker-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RenderE2E, AStartingWorkerRemovesTheFoldersOfWorkersThatNoLongerRun) {
  std::vector<std::string> args = {"render", scene.string(), "--frames", "1-3"};
  for (const std::string& arg : fake_host({"--kill-parent", "2"})) args.push_back(arg);
  // This first run is there to leave a folder behind: a killed worker cannot tidy up after itself.
  EXPECT_EQ(render(args), 128 + SIGKILL);
  // Waits up to about 5 s, 500 looks of 10 ms, for the host to go, so that what is listed next no
  // longer has a process using it.
  for (int look = 0; look < 500 && processes_left() > 0; ++look) ::usleep(10000);
  const std::vector<std::string> killed = work_folders(folder.path());
  ASSERT_EQ(killed.size(), 1u);
  // What the killed worker left: the startup script with its token.
  bool has_script = false;
  // Looks through subfolders too, so the check does not depend on where in the folder the script
  // lies.
  for (const auto& entry : fs::recursive_directory_iterator(folder.path() / killed[0])) {
    has_script = has_script || entry.path().filename() == "startup.ms";
  }
  EXPECT_TRUE(has_script);
  // A folder named for this very process, which runs, is kept; and so is another user's.
  std::string stat = fixtures::read_file("/proc/self/stat");
  // The process name in parentheses may itself hold spaces or a ")", so the line is cut at the
  // last ")". Skipping that and the space after it leaves the state, field 3, as the first word to
  // read.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Twenty reads, from field 3 to field 22, leave `field` holding the last one, the time the
  // process started. With the pid, it tells this process from a later one that gets the same pid.
  for (int number = 3; number <= 22; ++number) fields >> field;
  // The inode of the pid namespace goes into the name as well, since the same pid can stand for
  // different processes in different containers.
  struct stat own_namespace {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &own_namespace), 0);
  // The name has the form of the worker's own folders: prefix, pid, start time, namespace and six
  // characters, such as brimvault-worker-4321-98765-4026531836-Ab12Cd. Every part must be true of
  // this process, or the folder would count as left behind and be removed.
  const std::string live = "brimvault-worker-" + std::to_string(::getpid()) + "-" + field + "-" +
                           std::to_string(own_namespace.st_ino) + "-Ab12Cd";
  fs::create_directory(folder.path() / live);
  std::vector<std::string> kept = {live};
  // Giving a folder to another user takes root, so this part of the test is left out for an
  // ordinary user.
  if (::geteuid() == 0) {
    // Only the last six characters differ from the killed worker's folder. The name still points
    // to a process that is gone, so its owner is the one reason left to keep it.
    const std::string others = killed[0].substr(0, killed[0].size() - 6) + "Zz99Yy";
    fs::create_directory(folder.path() / others);
    ASSERT_EQ(::chown((folder.path() / others).c_str(), 65534, 65534), 0);
    kept.push_back(others);
  }
  std::sort(kept.begin(), kept.end());

  std::vector<std::string> again = {"render", scene.string(), "--frames", "1"};
  for (const std::string& arg : fake_host({})) again.push_back(arg);
  EXPECT_EQ(render(again), 0) << fixtures::read_file(folder.path() / "stderr.txt");
  // The list holds neither the killed worker's folder nor one of the run just finished, so this
  // also shows that a worker that ends normally removes its own.
  EXPECT_EQ(work_folders(folder.path()), kept);
}

TEST_F(RenderE2E, ASessionsHostHasAGroupOfItsOwnAndGoesWithTheWorker) {
  const fs::path commands = folder.path() / "commands.txt";
  // One command is enough: the fake host is told to act on frame 1, while the session is open.
  fixtures::write_file(commands, "RenderTask,1\n");
  const fs::path group = folder.path() / "group.txt";
  std::vector<std::string> args = {"session", "--commands", commands.string(), "--transcript",
                                   (folder.path() / "transcript.txt").string()};
  for (const std::string& arg : fake_host({"--kill-parent", "1", "--group", group.string()})) {
    args.push_back(arg);
  }
  EXPECT_EQ(render(args), 128 + SIGKILL);
  for (int look = 0; look < 500 && processes_left() > 0; ++look) ::usleep(10000);
  EXPECT_EQ(processes_left(), 0);
  // Starting values that cannot pass: if the host wrote no group file, or an empty one, the pid
  // stays 0 and the first check below fails.
  int pid = 0;
  int process_group = -1;
  std::istringstream(fixtures::read_file(group)) >> pid >> process_group;
  EXPECT_GT(pid, 0);
  // A process leads a group of its own exactly when its group id equals its pid. A signal sent to
  // the worker's group then does not reach the host.
  EXPECT_EQ(process_group, pid);
}

TEST_F(RenderE2E, AKilledTaskLeavesATrueReportAndItsRetryRendersOnlyWhatIsLeft) {
  const fs::path report_file = folder.path() / "report.json";
  // The same file is both the report to write and the one to resume from, so an identical command
  // line serves the first run and each retry. The first run finds nothing there and renders every
  // frame.
  std::vector<std::string> args = {
      "render", scene.string(),       "--frames", "1-4",
      "--json", report_file.string(), "--resume", report_file.string()};
  std::vector<std::string> first = args;
  for (const std::string& arg : fake_host({"--kill-parent", "3"})) first.push_back(arg);
  EXPECT_EQ(render(first), 128 + SIGKILL);
  for (int look = 0; look < 500 && processes_left() > 0; ++look) ::usleep(10000);
  // Written after frame 2, the report says what was done before the worker was killed.
  nlohmann::json report = nlohmann::json::parse(fixtures::read_file(report_file));
  std::vector<std::string> statuses;
  for (const nlohmann::json& frame : report["frames"]) statuses.push_back(frame["status"]);
  // The worker was killed during frame 3, so that frame counts as not rendered, like frame 4,
  // which was never reached.
  EXPECT_EQ(statuses, (std::vector<std::string>{"done", "done", "not rendered", "not rendered"}));
  // A killed worker cannot write a closing entry. The last report it wrote must therefore already
  // say that the job is unfinished, with no exit code, and not look like a completed one.
  EXPECT_EQ(report["totals"]["end"], "running");
  EXPECT_TRUE(report["totals"]["exitCode"].is_null());
  EXPECT_NE(fixtures::read_file(folder.path() / "stdout.txt")
                .find(" resuming from " + report_file.string() +
                      ": no report there yet; every frame is rendered\n"),
            std::string::npos);

  // The retry: frame 2's image has gone meanwhile, so it is rendered again with 3 and 4.
  fs::remove(out / "beauty2.ppm");
  // Removed so that the calls read below are the retry's alone. A [RenderTask][1] left from the
  // first run would fail the check that frame 1 is not rendered again.
  fs::remove(record);
  std::vector<std::string> retry = args;
  for (const std::string& arg : fake_host({})) retry.push_back(arg);
  EXPECT_EQ(render(retry), 0) << fixtures::read_file(folder.path() / "stderr.txt");
  const std::string recorded = fixtures::read_file(record);
  EXPECT_EQ(recorded.find("[RenderTask][1]\n"), std::string::npos) << recorded;
  for (const char* frame : {"2", "3", "4"}) {
    EXPECT_NE(recorded.find("[RenderTask][" + std::string(frame) + "]\n"), std::string::npos)
        << recorded;
  }
  report = nlohmann::json::parse(fixtures::read_file(report_file));
  // `resumed` separates the frames kept from those rendered in this run, which "done" alone does
  // not: all four are done, but just the first was taken over.
  std::vector<bool> resumed;
  for (const nlohmann::json& frame : report["frames"]) {
    EXPECT_EQ(frame["status"], "done");
    resumed.push_back(frame["resumed"]);
  }
  EXPECT_EQ(resumed, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(report["totals"]["resumed"], 1);
  EXPECT_EQ(report["totals"]["exitCode"], 0);
  const std::string log = fixtures::read_file(folder.path() / "stdout.txt");
  EXPECT_NE(log.find(" frame 2 is done in " + report_file.string() + " but is rendered again: '" +
                     (out / "beauty2.ppm").string() + "' is missing\n"),
            std::string::npos)
      << log;
  // The count is 1 and not 2, although the report had two frames done: frame 2 no longer counts
  // once its image is missing.
  EXPECT_NE(log.find(" resuming from " + report_file.string() +
                     ": 1 of 4 frames were done and are kept; the rest is rendered\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("    1  resumed "), std::string::npos) << log;
}

TEST_F(RenderE2E, NamesWithBackslashesCommasAndQuotesArriveIntact) {
  // A Windows-form scene path on a mapped drive, with a comma in a folder and a file name.
  fs::create_directories(folder.path() / "shots, final");
  // The file lies in the test's folder, while the worker is given its name on drive S:. It can be
  // found only through the mapping set below.
  fixtures::write_file(folder.path() / "shots, final" / "a,b.max", "{\"brimvaultScene\": 1}");
  const std::string odd_scene = "S:\\shots, final\\a,b.max";
  // Each value holds something that would split or change it if it were joined or quoted
  // carelessly on the way to the host: commas, quotes, or a backslash before a letter, as in \b
  // and \z.
  std::vector<std::string> args = {"render",           odd_scene,
                                   "--frames",         "4",
                                   "--camera",         "Cam \"A\", left",
                                   "--output",         "C:\\out\\beauty,v2.exr",
                                   "--element-output", "C:\\out\\a\\z,\\b.png",
                                   "--preview-folder", "C:\\previews",
                                   "--region",         "0,0,16,12",
                                   "--region-mode",    "blowup"};
  for (const std::string& arg : fake_host({})) args.push_back(arg);
  // Entries are separated by ";". Both drives lead to the same folder, so S:\shots, final\a,b.max
  // is the file written above.
  EXPECT_EQ(render(args, {{"BRIMVAULT_DRIVES",
                           "S=" + folder.path().string() + ";C=" + folder.path().string()}}),
            0)
      << fixtures::read_file(folder.path() / "stderr.txt");
  const std::string recorded = fixtures::read_file(record);
  // The record puts each field in brackets, so a name cut at a comma would show as two fields. Two
  // values are meant to change: the preview folder gains a closing backslash, and the region mode
  // "blowup" arrives as "BLOWUP".
  for (const std::string& line : {
           std::string("[StartJob][S:\\shots, final\\a,b.max][Cam \"A\", left]\n"),
           std::string("[OutputImageFilename][C:\\out\\beauty,v2.exr]\n"),
           std::string("[OutputImageReFilename][0][C:\\out\\a\\z,\\b.png]\n"),
           std::string("[UseJpegOutput][C:\\previews\\]\n"),
           std::string("[RegionRendering][0][0][0][16][12][BLOWUP]\n"),
       }) {
    EXPECT_NE(recorded.find(line), std::string::npos) << line << "in\n" << recorded;
  }
}

TEST_F(RenderE2E, BadInputGetsOneLineNamingItAndStatusTwo) {
  // Serves two cases: it is not valid JSON, for --job-info, and it exists but is not executable,
  // for --host.
  fixtures::write_file(folder.path() / "broken.json", "{");
  const std::string s = scene.string();
  const std::string missing = (folder.path() / "none.max").string();
  // The messages are searched for, not compared whole, so some stop where further detail follows.
  // Those that end in "\n" also fix where the line ends.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"paint"}, "brimvault-worker: unknown subcommand 'paint' (expected render or session)"},
      {{"render", s, "--frames", "1", "--colour"},
       "brimvault-worker render: The following argument was not expected: --colour (see "
       "brimvault-worker render --help)\n"},
      {{"--colour"}, "brimvault-worker: unknown option '--colour' (expected render or session)\n"},
      {{"render"},
       "brimvault-worker render: scene is required (see brimvault-worker render --help)\n"},
      {{"render", s, "--frames", "9-1"}, "brimvault-worker render: --frames: bad frame list"},
      {{"render", missing, "--frames", "1"},
       "brimvault-worker render: scene '" + missing + "' does not exist"},
      {{"render", s, "--frames", "1", "--job-info", (folder.path() / "broken.json").string()},
       "brimvault-worker render: --job-info: job info '"},
      {{"render", s, "--frames", "1", "--host", missing},
       "brimvault-worker render: host program '" + missing + "' does not exist"},
      {{"render", s, "--frames", "1", "--host", (folder.path() / "broken.json").string()},
       "brimvault-worker render: host program '" + (folder.path() / "broken.json").string() +
           "' cannot run: not executable"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(render(args), 2) << args[0];
    const std::string error = fixtures::read_file(folder.path() / "stderr.txt");
    EXPECT_NE(error.find(message), std::string::npos) << error;
    // One line names the input.
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  }
}

TEST_F(RenderE2E, ChecksBeforeTheFirstHostNameThePathAndStartNoHost) {
  const std::string f = folder.path().string();
  const fs::path group = folder.path() / "group.txt";
  // Stands where several cases need a folder, so that a path through it exists but cannot be used.
  fixtures::write_file(folder.path() / "plain", "a file, not a folder");
  const std::string missing = f + "/none.max";
  const std::map<std::string, std::string> c_drive = {{"BRIMVAULT_DRIVES", "C=" + f}};
  // Each case gives extra arguments, the drive mapping and the exact line expected. Where a
  // mapping has two entries and one is bad, as with C= and D=, the line names the bad one alone.
  const struct {
    std::vector<std::string> args;
    std::string drives;
    std::string line;
  } cases[] = {
      {{"--json", f + "/reports/7.json"},
       "",
       "--json '" + f + "/reports/7.json': the folder '" + f + "/reports' does not exist"},
      {{"--contact-sheet", f + "/plain/sheet.png"},
       "",
       "--contact-sheet '" + f + "/plain/sheet.png': '" + f + "/plain' is not a folder"},
      {{"--host-output", f}, "", "--host-output '" + f + "': it is a folder"},
      {{"--scene", missing}, "", "scene '" + missing + "' does not exist"},
      {{},
       "garbage",
       "BRIMVAULT_DRIVES entry 'garbage': needs DRIVE=FOLDER, such as C=/srv/c or "
       "\\\\server\\share=/mnt/s"},
      {{},
       "C:/x",
       "BRIMVAULT_DRIVES entry 'C:/x': needs DRIVE=FOLDER, such as C=/srv/c or "
       "\\\\server\\share=/mnt/s"},
      {{},
       "C=relative/dir",
       "BRIMVAULT_DRIVES entry 'C=relative/dir': the folder 'relative/dir' is not an absolute "
       "path"},
      {{},
       "C=" + f + ";D=" + f + "/gone",
       "BRIMVAULT_DRIVES entry 'D=" + f + "/gone': '" + f + "/gone' does not exist"},
      {{},
       "CD=" + f,
       "BRIMVAULT_DRIVES entry 'CD=" + f +
           "': 'CD' is neither a drive letter nor a "
           "\\\\server\\share"},
      {{"--output", "C:\\plain\\shot.exr"},
       "C=" + f,
       "--output 'C:\\plain\\shot.exr': '" + f + "/plain' is not a folder"},
      {{"--element-output", "Q:\\out\\alpha.png"},
       "C=" + f,
       "--element-output 'Q:\\out\\alpha.png': it is on a drive or share this node does not map "
       "(BRIMVAULT_DRIVES)"},
      {{"--output", "C:\\out\\a|b.exr"},
       "C=" + f,
       "--output 'C:\\out\\a|b.exr': it is not a valid file name"},
      {{"--temp-folder", "C:\\temp"},
       "C=" + f,
       "--temp-folder 'C:\\temp': the folder '" + f + "/temp' does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {"render", scene.string(), "--frames", "1"};
    // The arguments are read as pairs of option and value, so every case must list an even number
    // of them. An option without a value would make args[i + 1] read past the end.
    for (std::size_t i = 0; i < c.args.size(); i += 2) {
      // "--scene" is a mark used by this table, not an option passed on: its value takes the place
      // of the scene, which the worker expects right after the subcommand.
      if (c.args[i] == "--scene") {
        args[1] = c.args[i + 1];
      } else {
        args.insert(args.end(), {c.args[i], c.args[i + 1]});
      }
    }
    for (const std::string& arg : fake_host({"--group", group.string()})) args.push_back(arg);
    std::map<std::string, std::string> environment;
    // An empty string in the table means the variable is not set at all, which is a different
    // thing from setting it to nothing.
    if (!c.drives.empty()) environment["BRIMVAULT_DRIVES"] = c.drives;
    EXPECT_EQ(render(args, environment), 2);
    // Compared whole, so the worker must print this one line and nothing before or after it.
    EXPECT_EQ(fixtures::read_file(folder.path() / "stderr.txt"),
              "brimvault-worker render: " + c.line + "\n");
    // The fake host writes this file when it is started with --group, so its absence shows that
    // the check failed before any host ran.
    EXPECT_FALSE(fs::exists(group)) << "a host was started";
  }
  // The same job with every path in order renders.
  fs::create_directories(folder.path() / "reports");
  // Makes the two folders whose absence was refused above. The folder of --output, C:\new\deeper,
  // is left missing on purpose: that one does not stop the job.
  fs::create_directories(folder.path() / "temp");
  std::vector<std::string> args = {"render",        scene.string(),
                                   "--frames",      "1",
                                   "--json",        f + "/reports/7.json",
                                   "--output",      "C:\\new\\deeper\\shot.exr",
                                   "--temp-folder", "C:\\temp"};
  for (const std::string& arg : fake_host({"--group", group.string()})) args.push_back(arg);
  EXPECT_EQ(render(args, c_drive), 0) << fixtures::read_file(folder.path() / "stderr.txt");
  // The counterpart of the check in the loop: with the same --group argument a started host does
  // leave the file, so its absence there means something.
  EXPECT_TRUE(fs::exists(group));
}

// The stand-in host and the module: a frame the renderer fails, a frame whose render faults (the
// module traps it; the worker starts a fresh host), and frames that render on either host.
TEST_F(RenderE2E, TheRealModuleRendersRetriesAndRestartsAndTheReportTellsWhich) {
  // Frame 2 fails in the ordinary way and frame 3 faults, while 1 and 4 render. The text is a raw
  // string, so "C:\\out" reaches the file as written and JSON reads it as C:\out.
  fixtures::write_file(scene, R"({
    "brimvaultScene": 1,
    "render": {"width": 48, "height": 32, "output": "C:\\out\\beauty.exr"},
    "renderer": {"elements": [{"type": "alpha", "name": "Alpha", "output": "C:\\out\\alpha.png"}]},
    "nodes": [
      {"name": "Ground", "type": "plane", "color": [0.5, 0.5, 0.45]},
      {"name": "Ball", "type": "sphere", "position": [0, 0, 10], "radius": 10, "color": [0.8, 0.2, 0.1]},
      {"name": "Key", "type": "light", "position": [50, -50, 80]},
      {"name": "Camera01", "type": "camera", "position": [0, -80, 30], "target": [0, 0, 10]}
    ],
    "frames": [{"frame": 2, "do": "fail"}, {"frame": 3, "do": "accessViolation"}]
  })");
  const fs::path sheet = folder.path() / "sheet.png";
  // One retry gives each failing frame two attempts, and a restart after a single fault means no
  // host is used again once a fault was trapped in it.
  const int status = render({"render",
                             scene.string(),
                             "--frames",
                             "1-4",
                             "--camera",
                             "Camera01",
                             "--retries",
                             "1",
                             "--restart-after-faults",
                             "1",
                             "--host",
                             host_program(),
                             "--preview-folder",
                             "C:\\previews",
                             "--json",
                             (folder.path() / "report.json").string(),
                             "--contact-sheet",
                             sheet.string(),
                             "--host-output",
                             (folder.path() / "host.txt").string()},
                            {{"BRIMVAULT_DRIVES", "C=" + folder.path().string()}});
  EXPECT_EQ(status, 1) << fixtures::read_file(folder.path() / "stderr.txt");
  const nlohmann::json report =
      nlohmann::json::parse(fixtures::read_file(folder.path() / "report.json"));
  const nlohmann::json& frames = report["frames"];
  // Status, attempts and error for frames 1 to 4. A failed frame has 2 attempts, the first and its
  // one retry, and keeps the module's own words as its error.
  const std::tuple<std::string, int, std::string> expected[] = {
      {"done", 1, ""},
      {"failed", 2, "Failed to render the frame."},
      {"failed", 2, "Trapped SEH Exception in CurRendererRenderFrame(): Access Violation"},
      {"done", 1, ""},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i]["status"], std::get<0>(expected[i])) << i;
    EXPECT_EQ(frames[i]["attempts"], std::get<1>(expected[i])) << i;
    EXPECT_EQ(frames[i]["error"], std::get<2>(expected[i])) << i;
  }
  const std::string drive = folder.path().string();
  // The frame number is put before the extension with four digits, so beauty.exr becomes
  // beauty0001.exr. Each file is listed twice over: "name" as the host knows it, in Windows form,
  // and "path" as this node finds it through the drive mapping.
  EXPECT_EQ(frames[0]["files"], nlohmann::json::parse(R"([
      {"name": "C:\\out\\beauty0001.exr", "path": ")" +
                                                      drive + R"(/out/beauty0001.exr"},
      {"name": "C:\\out\\alpha0001.png", "path": ")" + drive +
                                                      R"(/out/alpha0001.png"}])"));
  EXPECT_EQ(frames[0]["previews"], nlohmann::json::parse(R"([
      {"name": "C:\\previews\\beauty0001.jpg", "path": ")" +
                                                         drive + R"(/previews/beauty0001.jpg"}])"));
  EXPECT_EQ(frames[1]["files"].size(), 0u);
  // Every path the report lists opens as an image, and the table shows the same paths.
  const std::string log = fixtures::read_file(folder.path() / "stdout.txt");
  for (const nlohmann::json& frame : frames) {
    for (const char* list : {"files", "previews"}) {
      for (const nlohmann::json& file : frame[list]) {
        const std::string path = file["path"];
        // Reading the image, and not just looking for the file, shows that the path leads to a
        // complete picture and not to an empty or cut one.
        OIIO::ImageBuf image(path);
        EXPECT_TRUE(image.read()) << path;
        EXPECT_NE(log.find(path), std::string::npos) << path;
      }
    }
  }
  EXPECT_NE(log.find("    1  done "), std::string::npos) << log;
  // A table row ends with the local paths, the files first and then the previews, joined by ", ".
  EXPECT_NE(log.find("  " + drive + "/out/beauty0001.exr, " + drive + "/out/alpha0001.png, " +
                     drive + "/previews/beauty0001.jpg\n"),
            std::string::npos)
      << log;
  // One host, then a fresh one after each trapped fault.
  EXPECT_EQ(report["totals"]["hostStarts"], 3);
  // The still scene renders the same on the first host and on the third.
  OIIO::ImageBuf first((folder.path() / "out" / "beauty0001.exr").string());
  OIIO::ImageBuf last((folder.path() / "out" / "beauty0004.exr").string());
  ASSERT_TRUE(first.read() && last.read());
  EXPECT_EQ(first.spec().width, 48);
  // Both thresholds are 0 and the largest difference must be exactly 0, so the two images have to
  // agree in every pixel. A setting lost in a restart would show here.
  EXPECT_EQ(OIIO::ImageBufAlgo::compare(first, last, 0, 0).maxerror, 0.0);
  // The sheet shows the two rendered frames side by side.
  OIIO::ImageBuf contact(sheet.string());
  ASSERT_TRUE(contact.read());
  // 344 pixels. The two failed frames take up no room in it.
  EXPECT_EQ(contact.spec().width, 2 * 168 + 8);
}

TEST_F(RenderE2E, AStopSignalledToEveryProcessOfTheTaskIsTheWorkersToHandle) {
  // A farm's engine signals every process of a task at once: the host must go on rendering
  // until the worker decides, and a frame that finishes within the grace counts.
  const struct {
    const char* name;
    int milliseconds;  // how long frame 2 renders
    int signal;
    bool twice;
    std::string status;
    std::string error;
  } cases[] = {
      {"the frame finishes within the grace", 500, SIGTERM, false, "done", ""},
      {"a second Ctrl-C stops at once", 3600000, SIGINT, true, "interrupted",
       "the job was stopped at once, before the frame finished; the host was killed by signal 9 "
       "(SIGKILL); it left no partial files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves the images of frame 2 behind, and the second checks that there are
    // none, so the folder has to be emptied between them.
    fs::remove_all(folder.path() / "out");
    // Writes the scene anew for each case, with its own delay for frame 2. Half a second ends well
    // within the grace of 25 s; 3600000 ms is an hour, so that frame cannot end by itself during
    // the test.
    fixtures::write_file(scene, R"({
      "brimvaultScene": 1,
      "render": {"width": 48, "height": 32, "output": "C:\\out\\beauty.exr"},
      "renderer": {"elements": [{"type": "alpha", "name": "Alpha", "output": "C:\\out\\alpha.png"}]},
      "nodes": [
        {"name": "Ball", "type": "sphere", "position": [0, 0, 10], "radius": 10},
        {"name": "Camera01", "type": "camera", "position": [0, -80, 30], "target": [0, 0, 10]}
      ],
      "frames": [{"frame": 2, "do": "delay", "milliseconds": )" +
                                    std::to_string(c.milliseconds) + "}]}");
    const fs::path report_file = folder.path() / "report.json";
    // TMPDIR puts the hosts' startup scripts, and so their command lines, in this folder.
    const pid_t worker = start(render_launch(
        {"render", scene.string(), "--frames", "1-3", "--camera", "Camera01", "--host",
         host_program(), "--json", report_file.string(), "--host-output",
         (folder.path() / "host.txt").string()},
        {{"BRIMVAULT_DRIVES", "C=" + folder.path().string()}, {"TMPDIR", folder.path().string()}}));
    // The signal must arrive during frame 2. Sent earlier, it would catch the start of the host or
    // frame 1, and the statuses expected below would not hold.
    ASSERT_TRUE(log_shows(" frame 2 started\n"));
    const std::vector<pid_t> task = task_processes();
    // The worker and its one host. Fewer would mean that the host is not being signalled and the
    // test proves nothing.
    EXPECT_EQ(task.size(), 2u);
    for (const pid_t pid : task) ::kill(pid, c.signal);
    if (c.twice) {
      // The second signal waits until the worker has logged the first. Two of the same kind sent
      // close together can merge into one while the first is pending, and the worker would then
      // see a single Ctrl-C.
      ASSERT_TRUE(
          log_shows(" stopping on SIGINT: the frame in progress has up to 25 s to finish, "
                    "then the host is stopped; press Ctrl-C again to stop at once\n"));
      // Lists the processes anew, so that a pid that has ended since the first signal is not used
      // again.
      for (const pid_t pid : task_processes()) ::kill(pid, c.signal);
    }
    // 128 + 15 = 143 for SIGTERM and 128 + 2 = 130 for SIGINT. A frame that finished within the
    // grace does not turn the status into 0.
    EXPECT_EQ(wait(worker), 128 + c.signal) << fixtures::read_file(folder.path() / "stderr.txt");
    // Looked at once, without waiting: by the time the worker has exited, its host must be gone
    // already.
    EXPECT_TRUE(task_processes().empty());
    const nlohmann::json report = nlohmann::json::parse(fixtures::read_file(report_file));
    const nlohmann::json& frames = report["frames"];
    EXPECT_EQ(frames[0]["status"], "done");
    EXPECT_EQ(frames[1]["status"], c.status);
    EXPECT_EQ(frames[1]["error"], c.error);
    EXPECT_EQ(frames[2]["status"], "not rendered");
    EXPECT_EQ(report["totals"]["exitCode"], 128 + c.signal);
    // What the report lists is whole; an abandoned frame left nothing under its names.
    for (const char* name : {"beauty0002.exr", "alpha0002.png"}) {
      const fs::path file = folder.path() / "out" / name;
      // Checked in both directions: the files must exist if the frame is done and must not if it
      // was interrupted.
      EXPECT_EQ(fs::exists(file), c.status == "done") << name;
      OIIO::ImageBuf image(file.string());
      if (c.status == "done") {
        EXPECT_TRUE(image.read()) << name;
      }
    }
  }
}

// What keeps a frame's files from being written, said in the user's terms; and frames that would
// write the same file, refused. The options' names are checked before the job; the scene's own
// are known only as the module writes them.
TEST_F(RenderE2E, AFileThatCannotBeWrittenOrWouldBeWrittenTwiceIsNamedWithTheReason) {
  fixtures::write_file(out / "plain", "a file, not a folder");
  const std::string drive = folder.path().string();
  const std::string unmapped =
      " is not mapped on this node; set BRIMVAULT_DRIVES to map it to a local folder (for "
      "example C=/srv/c)";
  const std::string open_failed = "Error in bm->OpenOutput(): error code 2 - cannot write ";
  struct Case {
    // Goes into JSON text, so its backslashes are escaped twice: "C:\\\\out" here is C:\\out in
    // the scene file and C:\out once that is read.
    std::string output;  // the scene's
    std::vector<std::string> args;
    bool mapped;
    // Its length is also the number of frames the report must have.
    std::vector<std::string> errors;  // per frame; empty: done
  };
  // In turn: a path that runs through a file, a drive with no mapping, and names without a frame
  // number. In the last, frame 1 takes beauty.exr, so frames 2 and 3, which would write the same
  // file, are refused.
  const Case cases[] = {
      {"C:\\\\out\\\\plain\\\\b.exr",
       {},
       true,
       {open_failed + "'C:\\out\\plain\\b0001.exr' (" + drive + "/out/plain/b0001.exr): '" + drive +
        "/out/plain' is a file, not a folder"}},
      {"C:\\\\out\\\\beauty.exr",
       {},
       false,
       {open_failed + "'C:\\out\\beauty0001.exr': drive C:" + unmapped}},
      {"C:\\\\out\\\\beauty.exr",
       {"--no-padding", "--frames", "1-3"},
       true,
       {"",
        "not rendered: it would write over the files of frame 1 ('C:\\out\\beauty.exr'), as "
        "--no-padding gives every frame the same file names",
        "not rendered: it would write over the files of frame 1 ('C:\\out\\beauty.exr'), as "
        "--no-padding gives every frame the same file names"}},
  };
  for (const Case& c : cases) {
    fixtures::write_file(scene, R"({
      "brimvaultScene": 1,
      "render": {"width": 24, "height": 16, "output": ")" +
                                    c.output + R"("},
      "nodes": [{"name": "Camera01", "type": "camera", "position": [0, -80, 30]}]
    })");
    std::vector<std::string> args = {"render",    scene.string(),
                                     "--camera",  "Camera01",
                                     "--retries", "0",
                                     "--host",    host_program(),
                                     "--json",    (folder.path() / "report.json").string()};
    // Frame 1 is the default, added only if the case brings no --frames of its own, so the option
    // is never given twice.
    if (std::find(c.args.begin(), c.args.end(), "--frames") == c.args.end()) {
      args.insert(args.end(), {"--frames", "1"});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> environment;
    if (c.mapped) environment["BRIMVAULT_DRIVES"] = "C=" + drive;
    // Status 1 in every case, even where the job's single frame fails. A file that cannot be
    // written counts as a failed frame, not as bad input, which would give 2.
    EXPECT_EQ(render(args, environment), 1) << fixtures::read_file(folder.path() / "stderr.txt");
    const nlohmann::json report =
        nlohmann::json::parse(fixtures::read_file(folder.path() / "report.json"));
    const std::string log = fixtures::read_file(folder.path() / "stdout.txt");
    ASSERT_EQ(report["frames"].size(), c.errors.size()) << log;
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      const nlohmann::json& frame = report["frames"][i];
      EXPECT_EQ(frame["error"], c.errors[i]) << log;
      const std::string number = std::to_string(frame["frame"].get<int>());
      if (c.errors[i].empty()) {
        EXPECT_EQ(frame["status"], "done");
        continue;
      }
      EXPECT_EQ(frame["status"], "failed");
      // No file is listed under a frame that failed, so none under two frames.
      EXPECT_EQ(frame["files"].size(), 0u) << frame;
      // A refused frame was never tried and has 0 attempts, so its line leaves the number out.
      // With --retries 0 a frame that was tried has exactly one.
      const std::string line =
          frame["attempts"] == 0
              ? " frame " + number + " failed: " + c.errors[i] + "\n"
              : " frame " + number + " failed after 1 attempt: " + c.errors[i] + "\n";
      EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    }
  }
}

// Bad input no retry mends: status 2, one host start, so a farm holds the task.
TEST_F(RenderE2E, ASceneThatDoesNotLoadFailsEveryFrameWithTheModulesReason) {
  // The marker makes this a valid scene file, so it passes the check before the job, and the
  // failure comes from the load in the host.
  fixtures::write_file(scene, R"({"brimvaultScene": 1, "load": {"result": "fail"}})");
  const int status = render({"render", scene.string(), "--frames", "1,2", "--host", host_program(),
                             "--json", (folder.path() / "report.json").string(), "--host-output",
                             (folder.path() / "host.txt").string()});
  EXPECT_EQ(status, 2) << fixtures::read_file(folder.path() / "stderr.txt");
  const nlohmann::json report =
      nlohmann::json::parse(fixtures::read_file(folder.path() / "report.json"));
  for (const nlohmann::json& frame : report["frames"]) {
    EXPECT_EQ(frame["status"], "failed");
    // No attempt is counted, because the load fails before any frame is tried, and yet both frames
    // are reported as failed with the reason.
    EXPECT_EQ(frame["attempts"], 0);
    EXPECT_NE(frame["error"].get<std::string>().find(scene.string()), std::string::npos) << frame;
  }
  EXPECT_EQ(report["totals"]["end"], "scene not loaded");
  EXPECT_EQ(report["totals"]["exitCode"], 2);
  EXPECT_EQ(report["totals"]["hostStarts"], 1);
}

// Only the startup script, which holds the token, is its user's alone: the report, the sheet and
// the host's output follow the umask, for a farm's daemon of another user to read. The host gets
// its three streams and nothing else, not even a descriptor the worker inherited, and what it
// prints shows the token hidden.
TEST_F(RenderE2E, OnlyTheStartupScriptIsPrivateAndTheHostGetsOnlyItsStreams) {
  const fs::path hostOutput = folder.path() / "host.txt";
  const fs::path report = folder.path() / "report.json";
  const fs::path sheet = folder.path() / "sheet.png";
  // Opened without O_CLOEXEC, so the worker inherits it. It must be 3 or higher, as a number from
  // 0 to 2 would pass for one of the standard streams and the check on the host's descriptors
  // would miss it.
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  std::vector<std::string> args = {
      "render",        scene.string(),      "--frames",        "1-2",
      "--json",        report.string(),     "--contact-sheet", sheet.string(),
      "--host-output", hostOutput.string(), "--verbose"};
  for (const std::string& arg : fake_host({"--describe", "1"})) args.push_back(arg);
  // With 027 a file created with 0666 gets 0640: 6 stays, 6 without 2 is 4, and 6 without 7 is 0.
  // The mask belongs to the test's process and is passed on to the worker, so it is put back as
  // soon as the run is over.
  const mode_t old_mask = ::umask(027);
  const int status = render(args);
  ::umask(old_mask);
  ::close(inherited);
  EXPECT_EQ(status, 0) << fixtures::read_file(folder.path() / "stderr.txt");
  for (const fs::path& file : {hostOutput, report, sheet}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    // 07777 strips the file type and leaves the permission bits. 0600 here would mean that the
    // file ignored the umask, as just the script is meant to.
    EXPECT_EQ(info.st_mode & 07777, 0640u) << file;
  }
  const std::string output = fixtures::read_file(hostOutput);
  // regex_match takes in the whole output, so a fourth descriptor or an extra line would fail. The
  // script's mode stays 600 under the same umask that gives the other files 640.
  EXPECT_TRUE(std::regex_match(output, std::regex("descriptors: 0 1 2\nscript mode: 600\nscript: "
                                                  "QuorvaneUtil\\.RunBrimvaultDaemon \\d+ "
                                                  "\"\\[token\\]\"\n")))
      << output;
  // The module's message that quotes the script shows the token hidden too, and nothing shows
  // the 32 hex digits of the token itself.
  const std::string log = fixtures::read_file(folder.path() / "stdout.txt");
  EXPECT_NE(log.find("FUNCTION: STDOUT: started by QuorvaneUtil.RunBrimvaultDaemon "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" \"[token]\"\n"), std::string::npos) << log;
  // Looks for any run of 32 hex digits, as the test does not know the token. Each of the four
  // files is searched, since hiding it in one place would not cover the others.
  const std::regex token("[0-9a-f]{32}");
  for (const fs::path& file :
       {hostOutput, report, folder.path() / "stdout.txt", folder.path() / "stderr.txt"}) {
    const std::string text = fixtures::read_file(file);
    EXPECT_FALSE(std::regex_search(text, token)) << file << ":\n" << text;
  }
}

// Times as given: a stall timeout of half a second acts after half a second, and says so.
TEST_F(RenderE2E, AFractionOfASecondStallsAsGivenAndTheAttemptsTimeCounts) {
  const fs::path report = folder.path() / "report.json";
  // With no retries, frame 2 fails for good at its first stall, so its line says "after 1
  // attempt".
  std::vector<std::string> args = {"render",          scene.string(), "--frames",  "1-2",
                                   "--stall-timeout", "0.5",          "--retries", "0",
                                   "--json",          report.string()};
  for (const std::string& arg : fake_host({"--hang", "2"})) args.push_back(arg);
  EXPECT_EQ(render(args), 1) << fixtures::read_file(folder.path() / "stderr.txt");
  // The time must appear as 0.5 s. A timeout rounded to whole seconds would show up in this text.
  const std::string why = "no message from the module for 0.5 s; host killed";
  const std::string log = fixtures::read_file(folder.path() / "stdout.txt");
  EXPECT_NE(log.find(" frame 2 failed after 1 attempt: " + why + "\n"), std::string::npos) << log;
  const nlohmann::json frame = nlohmann::json::parse(fixtures::read_file(report))["frames"][1];
  EXPECT_EQ(frame["error"], why);
  // The time spent waiting in a failed attempt counts as the frame's own, so it cannot be shorter
  // than the timeout.
  EXPECT_GE(frame["wallSeconds"].get<double>(), 0.5) << frame;
}

TEST_F(RenderE2E, QuietKeepsTheTotalsLine) {
  // Covers both forms of the noun, "1 frame" and "2 frames".
  const std::pair<std::string, std::string> cases[] = {{"1", "1 of 1 frame"},
                                                       {"1-2", "2 of 2 frames"}};
  for (const auto& [frames, counted] : cases) {
    std::vector<std::string> args = {"render", scene.string(), "--frames", frames, "--quiet"};
    for (const std::string& arg : fake_host({})) args.push_back(arg);
    EXPECT_EQ(render(args), 0) << fixtures::read_file(folder.path() / "stderr.txt");
    const std::string log = fixtures::read_file(folder.path() / "stdout.txt");
    // The pattern must fit the whole of stdout, so with --quiet no progress line or table may
    // appear beside the totals.
    EXPECT_TRUE(std::regex_match(
        log, std::regex(counted + " done in [0-9.]+ s \\(host CPU [0-9.]+ s, 1 host start\\)\n")))
        << log;
  }
}

TEST_F(RenderE2E, HelpListsTheExitStatuses) {
  // Asking for help is no error, even with no scene given: the status is 0 and the text goes to
  // stdout.
  EXPECT_EQ(render({"render", "--help"}), 0);
  const std::string help = fixtures::read_file(folder.path() / "stdout.txt");
  // The sentences are searched for in one piece, so a line break put inside one of them would fail
  // the test even with the same words.
  EXPECT_NE(help.find("BRIMVAULT_DRIVES maps Windows-form paths to folders of this node"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("0 all frames done, 1 some frames failed, 2 usage or input error, 3 the "
                      "host could not be started or kept alive, 130 or 143"),
            std::string::npos)
      << help;
}

}  // namespace
}  // namespace brimvault::e2e
