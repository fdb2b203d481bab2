/*
 * Turns launch descriptions into child processes for the end-to-end tests. The builders fill a
 * Launch with arguments, folders and redirections; start() spawns it and wait() turns its end into
 * one status number, with execute() joining the two. StandingWorker instead keeps a worker running
 * behind a pipe: its constructor reads as far as the port line, and finish() must drain that pipe
 * before it waits. received() then picks the worker's incoming messages out of a transcript.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/fixtures/temp_folder.h"

extern char** environ;

namespace brimvault::e2e {

namespace fs = std::filesystem;

namespace {

// This process's environment with the launch's own variables put over it.
std::vector<std::string> environment_for(const Launch& launch) {
  std::map<std::string, std::string> own = launch.environment;
  // TMP and the sanitizer options are assigned after the copy, so they win over entries of the
  // same name in launch.environment.
  if (!launch.tmp.empty()) own["TMP"] = launch.tmp.string();
  if (launch.trapsFaults) {
    own["ASAN_OPTIONS"] =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1:"
        "detect_leaks=0";
    own["UBSAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    // Inherited variables that the launch sets itself are dropped, so no name appears twice: with
    // TMP in `own`, an inherited "TMP=/var/x" is cut to "TMP", found and skipped.
    if (!own.contains(variable.substr(0, variable.find('=')))) environment.push_back(variable);
  }
  for (const auto& [name, value] : own) environment.push_back(name + "=" + value);
  return environment;
}

// The result points into `texts`, which must outlive it and stay unchanged until the spawn. The
// closing null is what ends argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

pid_t start(const Launch& launch, int outputPipe) {
  std::vector<std::string> args = launch.args;
  std::vector<std::string> environment = environment_for(launch);
  const std::vector<char*> argv = pointers(args);
  const std::vector<char*> envp = pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputPipe >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputPipe, STDOUT_FILENO);
  } else if (launch.output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, launch.output->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // File actions run in the order they are added. Stdout is already redirected here, so stderr
  // follows it; added earlier, this dup would copy this process's stdout instead.
  if (launch.errorsToOutput) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (launch.errors) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, launch.errors->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // Coming after the opens, the folder change leaves relative output and error paths based on this
  // process's folder.
  if (!launch.folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, launch.folder.c_str());
  }
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument must be a path to the program.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The error number is the return value, not errno.
  if (spawned != 0) {
    throw std::system_error(spawned, std::generic_category(), "posix_spawn " + args[0]);
  }
  return pid;
}

int wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit with 3 gives 3; a death by signal 11 gives 128 + 11 = 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Launch worker_launch(const std::vector<std::string>& args) {
  Launch launch;
  launch.args = {BRIMVAULT_WORKER};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  return launch;
}

std::string host_program() {
  return BRIMVAULT_HOST;
}

Launch session_launch(const WorkerSession& session) {
  Launch launch;
  launch.args = {BRIMVAULT_WORKER, "session",      "--timeout",  "60",
                 "--host",         BRIMVAULT_HOST, "--commands", session.commands.string()};
  if (session.jobInfo) {
    launch.args.insert(launch.args.end(), {"--job-info", session.jobInfo->string()});
  }
  if (!session.token.empty()) launch.args.insert(launch.args.end(), {"--token", session.token});
  launch.args.insert(launch.args.end(), {"--transcript", session.transcript.string(),
                                         "--host-output", (session.tmp / "host.txt").string()});
  launch.tmp = session.tmp;
  launch.environment = session.environment;
  launch.folder = session.folder;
  // Only stdout is dropped; stderr stays this process's, so the worker's errors still show.
  launch.output = "/dev/null";
  launch.trapsFaults = session.trapsFaults;
  return launch;
}

// Both paths should be absolute: the worker starts in `caseFolder`, so a relative path would be
// resolved again from there.
WorkerSession case_session(const fs::path& caseFolder, const fs::path& tmp) {
  WorkerSession session;
  session.tmp = tmp;
  session.folder = caseFolder;
  session.commands = caseFolder / "commands.txt";
  if (fs::exists(caseFolder / "job.json")) session.jobInfo = caseFolder / "job.json";
  session.transcript = tmp / "transcript.txt";
  // A case may raise faults for the host to trap.
  session.trapsFaults = true;
  return session;
}

Launch host_script_launch(const fs::path& tmp, const fs::path& script, bool trapsFaults) {
  Launch launch;
  launch.args = {BRIMVAULT_HOST, "--script", script.string()};
  launch.tmp = tmp;
  launch.output = tmp / "host.txt";
  launch.errorsToOutput = true;
  launch.trapsFaults = trapsFaults;
  return launch;
}

int execute(const Launch& launch) {
  return wait(start(launch));
}

StandingWorker::StandingWorker(const fs::path& folder, const std::string& name,
                               const std::string& token, const std::string& commands)
    : transcript_(folder / (name + ".transcript")) {
  const fs::path commandFile = folder / (name + ".commands");
  fixtures::write_file(commandFile, commands);
  Launch launch;
  launch.args = {BRIMVAULT_WORKER,
                 "session",
                 "--no-launch",
                 "--token",
                 token,
                 "--timeout",
                 "60",
                 "--commands",
                 commandFile.string(),
                 "--transcript",
                 transcript_.string()};
  int ends[2];
  // Close-on-exec keeps this pipe out of every other child; the dup clears it for stdout.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  // A throwing constructor runs no destructor, so each failure path here has to release the pipe
  // and the child itself.
  try {
    pid_ = start(launch, ends[1]);
  } catch (...) {
    close(ends[0]);
    close(ends[1]);
    throw;
  }
  // While this process held a write end, the reads below would never reach end of file, even after
  // the worker had ended.
  close(ends[1]);
  output_ = fdopen(ends[0], "r");
  if (output_ == nullptr) {
    // Saved first, because the cleanup may overwrite errno.
    const int error = errno;
    close(ends[0]);
    finish();
    throw std::system_error(error, std::generic_category(), "fdopen");
  }
  char line[512];
  while (std::fgets(line, sizeof line, output_) != nullptr) {
    // If the output ends without a port line, the loop stops too and port_ stays 0.
    if (std::sscanf(line, "port %d", &port_) == 1) break;
  }
}

StandingWorker::~StandingWorker() {
  finish();
}

// May be called again, as the destructor does: the cleared output_ and pid_ skip the drain and the
// wait, and only the transcript is read anew.
std::string StandingWorker::finish() {
  if (output_ != nullptr) {
    // Read to the end: the worker closes its output only when it ends.
    char line[512];
    while (std::fgets(line, sizeof line, output_) != nullptr) {
    }
    std::fclose(output_);
    output_ = nullptr;
  }
  if (pid_ > 0) {
    wait(pid_);
    pid_ = -1;
  }
  return fixtures::read_file(transcript_);
}

std::vector<std::string> received(const std::string& transcript) {
  std::vector<std::string> messages;
  std::istringstream lines(transcript);
  bool stampSeen = false;
  for (std::string line; std::getline(lines, line);) {
    // Only the first such line counts as the stamp; a later one is kept as a message.
    if (line.rfind("< Brimvault ", 0) == 0 && !stampSeen) {
      stampSeen = true;
    } else if (stampSeen && line.rfind("< ", 0) == 0) {
      messages.push_back(line.substr(2));
    } else if (stampSeen && line.rfind("<+ ", 0) == 0 && !messages.empty()) {
      // After the stamp, "< ERROR: x" then "<+ y" become the one message "ERROR: x\ny". Further
      // lines that come before the first message are dropped.
      messages.back() += "\n" + line.substr(3);
    }
  }
  return messages;
}

}  // namespace brimvault::e2e
