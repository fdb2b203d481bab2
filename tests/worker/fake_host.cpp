// A stand-in for the host program in the worker's tests: it reads the startup script, connects
// with the port and token found there and plays the module. Without options it answers EndJob
// and exits with --exit's code. With --out it renders: StartJob, RenderTask (progress, then a
// small PPM image per frame in --out), the files query and EndJob, and faults on request (with
// --hang-partial N, frame N writes half its image, names it and a whole "earlierN.ppm" as being
// written, and hangs). Counts of
// attempts per frame survive restarts in --state; every command's fields go to --record.
// With --describe 1 it first prints, on stdout, its open descriptors, its startup script's mode
// and the script itself, and quotes the script to the worker when the scene loads. With --group
// it first writes its process id and process group to that file.
#include "tests/worker/peer.h"

#include <boost/tokenizer.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Faults {
  std::map<int, int> fail;                   // frame: ERROR replies before it renders
  std::map<int, std::string> first_attempt;  // frame: crash, exit, seh, hang, trapped
  std::vector<int> missing;                  // frames that report a file they did not write
  std::vector<int> unnumbered;               // frames that write beauty.ppm, as others may
  std::vector<int> term_parent;              // frames at which the worker gets SIGTERM
  std::vector<int> kill_parent;   // frames at which the worker gets SIGKILL; then this host waits
  std::vector<int> hang_partial;  // frames that hang half way through writing their image
};

std::vector<std::string> split(const std::string& line) {
  using Separator = boost::escaped_list_separator<char>;
  boost::tokenizer<Separator> fields(line, Separator('\\', ',', '"'));
  return {fields.begin(), fields.end()};
}

// Counts attempts of a frame in a file, so that a restarted host knows what happened before.
int next_attempt(const std::filesystem::path& state, int frame) {
  const std::filesystem::path file = state / ("frame" + std::to_string(frame));
  int count = 0;
  std::ifstream(file) >> count;
  std::ofstream(file, std::ios::trunc) << ++count;
  return count;
}

bool contains(const std::vector<int>& frames, int frame) {
  for (int f : frames) {
    if (f == frame) return true;
  }
  return false;
}

// A binary PPM: an image any reader knows, written without an image library, so that the
// fake host starts in no time.
void write_image(const std::string& path, int frame) {
  constexpr int kWidth = 32;
  constexpr int kHeight = 24;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
  const char pixel[] = {static_cast<char>(frame % 5 * 60), static_cast<char>(128),
                        static_cast<char>(255)};
  for (int i = 0; i < kWidth * kHeight; ++i) out.write(pixel, 3);
}

// "descriptors: 0 1 2", "script mode: 600", "script: <its text>".
void describe(const std::string& script, const std::string& text) {
  std::cout << "descriptors:";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (const int fd : fds) std::cout << ' ' << fd;
  }
  struct stat info {};
  ::stat(script.c_str(), &info);
  std::cout << "\nscript mode: " << std::oct << (info.st_mode & 07777) << std::dec
            << "\nscript: " << text << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script;
  int exit_code = 0;
  std::string out;
  std::filesystem::path state = std::filesystem::temp_directory_path();
  std::string record;
  Faults faults;
  bool describe_first = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--script") script = value;
    if (flag == "--exit") exit_code = std::atoi(value.c_str());
    if (flag == "--out") out = value;
    if (flag == "--state") state = value;
    if (flag == "--record") record = value;
    if (flag == "--describe") describe_first = value == "1";
    if (flag == "--group") std::ofstream(value) << ::getpid() << ' ' << ::getpgrp() << std::endl;
    if (flag == "--fail") {
      const std::size_t colon = value.find(':');
      faults.fail[std::stoi(value.substr(0, colon))] = std::stoi(value.substr(colon + 1));
    }
    for (const char* kind : {"crash", "exit-on", "seh", "hang", "trapped"}) {
      if (flag == std::string("--") + kind) faults.first_attempt[std::stoi(value)] = kind;
    }
    if (flag == "--missing") faults.missing.push_back(std::stoi(value));
    if (flag == "--unnumbered") faults.unnumbered.push_back(std::stoi(value));
    if (flag == "--term-parent") faults.term_parent.push_back(std::stoi(value));
    if (flag == "--kill-parent") faults.kill_parent.push_back(std::stoi(value));
    if (flag == "--hang-partial") faults.hang_partial.push_back(std::stoi(value));
  }
  std::ostringstream text;
  text << std::ifstream(script).rdbuf();
  std::smatch call;
  const std::string line = text.str();
  if (describe_first) describe(script, line);
  if (!std::regex_match(line, call,
                        std::regex("QuorvaneUtil\\.RunBrimvaultDaemon (\\d+) \"([0-9a-f]*)\"\n"))) {
    std::cerr << "fake host: unexpected startup script: " << line;
    return 90;
  }
  // The module's log goes where the worker said, as the real one does.
  const char* tmp = std::getenv("TMP");
  std::ofstream log(std::filesystem::path(tmp ? tmp : "/tmp") / "brimvault.log");
  boost::asio::io_context io;
  auto peer = brimvault::worker::test::Peer::connect(
      io, static_cast<std::uint16_t>(std::stoi(call[1].str())));
  peer.send(call[2].str());
  if (peer.receive() != "QuorvaneStartup") return 91;
  peer.send("Brimvault Apr 12 2023 12:58:28 R");
  std::ofstream recorded;
  if (!record.empty()) recorded.open(record, std::ios::app);
  std::vector<std::string> written;
  while (const auto command = peer.receive()) {
    log << "Got command: " << *command << std::endl;
    const std::vector<std::string> fields = split(*command);
    if (recorded.is_open()) {
      for (const std::string& field : fields) recorded << "[" << field << "]";
      recorded << std::endl;
    }
    const std::string& word = fields.at(0);
    if (word == "EndJob") peer.send("SUCCESS");
    if (out.empty()) continue;
    if (word == "StartJob" && describe_first) {
      peer.send("FUNCTION: STDOUT: started by " + line.substr(0, line.size() - 1));
    }
    if (word == "StartJob") peer.send("SUCCESS Scene loaded successfully");
    if (word == "ExecuteStringScript") {
      peer.send("STARTED");
      std::string list;
      for (const std::string& file : written) list += file + "\n";
      peer.send("SUCCESS: " + list);
    }
    if (word != "RenderTask") continue;
    const int frame = std::stoi(fields.at(1));
    const int attempt = next_attempt(state, frame);
    written.clear();
    peer.send("STARTED");
    peer.send("FUNCTION: STDOUT: MaxBrimvault: Render frame " + std::to_string(frame));
    if (contains(faults.term_parent, frame)) {
      ::kill(::getppid(), SIGTERM);
      // A real frame goes on rendering a while after the signal; the worker must see the signal
      // before the frame's reply, or the test would race the two.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (contains(faults.kill_parent, frame)) {
      ::kill(::getppid(), SIGKILL);
      for (;;) ::pause();
    }
    peer.send("FUNCTION: SETTITLE Rendering image... - 50.0%");
    peer.send("FUNCTION: PROGRESS 50");
    const auto fault = faults.first_attempt.find(frame);
    if (fault != faults.first_attempt.end() && attempt == 1) {
      log << "frame " << frame << ": " << fault->second << std::endl;
      if (fault->second == "crash") ::raise(SIGKILL);
      if (fault->second == "exit-on") std::_Exit(4);
      if (fault->second == "seh") {
        peer.send(
            "ERROR: SEH exception: SEH Exception trapped in 3ds max: Access Violation\n"
            "crash report: fake host");
        return 0;
      }
      if (fault->second == "trapped") {
        peer.send("ERROR: Trapped SEH Exception in RenderFrame(): Access Violation\nreport");
        peer.send("ERROR: Failed to save file.");
        continue;
      }
      if (fault->second == "hang") {
        // Something the host started hangs with it; the worker must take both down.
        if (::fork() == 0) {
          for (;;) ::pause();
        }
        for (;;) ::pause();
      }
    }
    if (contains(faults.hang_partial, frame)) {
      const std::string file = out + "/beauty" + std::to_string(frame) + ".ppm";
      const std::string status = "FUNCTION: STDOUT: MaxBrimvault: ";
      peer.send(status + "Rendering frame \"" + file + "\"");
      peer.send(status + "Writing to output file: " + file);
      std::ofstream(file, std::ios::binary) << "P6\n32 24\n255\n" << std::string(100, 'x');
      peer.send(status + "Writing to output file: " + out + "/earlier" + std::to_string(frame) +
                ".ppm");
      for (;;) ::pause();
    }
    const auto failing = faults.fail.find(frame);
    if (failing != faults.fail.end() && attempt <= failing->second) {
      peer.send("ERROR: injected render fault");
      peer.send("ERROR: Failed to save file.");
      continue;
    }
    const std::string file = out + "/beauty" +
                             (contains(faults.unnumbered, frame) ? "" : std::to_string(frame)) +
                             ".ppm";
    if (contains(faults.missing, frame)) {
      written.push_back(out + "/never" + std::to_string(frame) + ".ppm");
    } else {
      write_image(file, frame);
      written.push_back(file);
    }
    peer.send("FUNCTION: PROGRESS 100");
    peer.send("SUCCESS");
  }
  return exit_code;
}
