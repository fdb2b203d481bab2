#include "e2e_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

extern char** environ;

namespace brimvault::e2e {

namespace fs = std::filesystem;

fs::path MakeFolder() {
  std::string pattern = (fs::temp_directory_path() / "brimvault-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return fs::path(pattern);
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ShellQuoted(const fs::path& path) {
  std::string word = "'";
  for (const char c : path.string()) {
    // A single quote cannot stand inside single quotes: close, add it escaped, reopen.
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

StandingWorker::StandingWorker(const fs::path& folder, const std::string& name,
                               const std::string& token, const std::string& commands)
    : transcript_(folder / (name + ".transcript")) {
  const fs::path commandFile = folder / (name + ".commands");
  WriteFile(commandFile, commands);
  // Started without a shell, so no path or token is ever parsed as shell syntax.
  std::vector<std::string> args = {BRIMVAULT_WORKER,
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
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int ends[2];
  // Close-on-exec keeps this pipe out of every other child; the dup below clears it for stdout.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (spawned != 0) {
    close(ends[0]);
    throw std::system_error(spawned, std::generic_category(), "posix_spawn " + args[0]);
  }
  pid_ = pid;
  output_ = fdopen(ends[0], "r");
  if (output_ == nullptr) {
    const int error = errno;
    close(ends[0]);
    Finish();
    throw std::system_error(error, std::generic_category(), "fdopen");
  }
  char line[512];
  while (std::fgets(line, sizeof line, output_) != nullptr) {
    if (std::sscanf(line, "port %d", &port_) == 1) break;
  }
}

StandingWorker::~StandingWorker() {
  Finish();
}

std::string StandingWorker::Finish() {
  if (output_ != nullptr) {
    // Read to the end: the worker closes its output only when it ends.
    char line[512];
    while (std::fgets(line, sizeof line, output_) != nullptr) {
    }
    std::fclose(output_);
    output_ = nullptr;
  }
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return ReadFile(transcript_);
}

}  // namespace brimvault::e2e
