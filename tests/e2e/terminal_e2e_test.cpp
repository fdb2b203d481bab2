// The worker on a terminal, as a user runs it in a window or a tmux pane: a pseudo-terminal of
// 80 columns, the bar redrawn in place within them, and a window made narrower while it draws.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;

// The worker on the slave side of a pseudo-terminal; the test holds the master.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args, const fs::path& tmp, const std::string& drives,
           int columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::setenv("TMP", tmp.c_str(), 1);
      ::setenv("BRIMVAULT_DRIVES", drives.c_str(), 1);
      std::vector<char*> argv;
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() { finish(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads until `text` shows in what was read after `from`, or the worker has closed the
  // terminal; whether it showed.
  bool read_until(const std::string& text, std::size_t from = 0) {
    while (output.find(text, from) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }

  void resize(int columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(master_, TIOCSWINSZ, &size);
  }

  // Reads to the end and waits for the worker; its exit status.
  int finish() {
    if (pid_ <= 0) return status_;
    while (read_some()) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master_);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

  std::string output;

 private:
  // One read; false at the end (the slave closed: EIO) or after a minute of silence.
  bool read_some() {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, 60000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
};

// What a terminal row shows of each piece of `raw` between carriage returns and line feeds,
// escape sequences left out; `ends` says whether the piece ended a line.
struct Piece {
  std::string text;
  bool ends_line = false;
  std::size_t at = 0;  // where in `raw` it starts
};

std::vector<Piece> pieces(const std::string& raw) {
  std::vector<Piece> out(1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\x1b') {
      // CSI: ESC [ parameters, then a final letter.
      ++i;
      while (i + 1 < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[i + 1]))) ++i;
      ++i;
    } else if (c == '\r' || c == '\n') {
      out.back().ends_line = c == '\n';
      out.push_back(Piece{"", false, i + 1});
    } else {
      out.back().text += c;
    }
  }
  return out;
}

bool is_bar(const std::string& text) {
  return text.find(" frames | frame ") != std::string::npos;
}

class TerminalE2E : public ::testing::Test {
 protected:
  TerminalE2E() {
    fixtures::write_file(scene, R"({
      "brimvaultScene": 1,
      "render": {"width": 32, "height": 24, "output": "C:\\out\\beauty.exr"},
      "nodes": [{"name": "Camera01", "type": "camera", "position": [0, -80, 30]}],
      "frames": [{"frame": 2, "do": "delay", "milliseconds": 2500}]
    })");
  }

  std::vector<std::string> args() const {
    return {worker_launch({}).args[0],
            "render",
            scene.string(),
            "--frames",
            "1-3",
            "--camera",
            "Camera01",
            "--host",
            host_program(),
            "--host-output",
            (folder.path() / "host.txt").string()};
  }

  fixtures::TempFolder folder;
  fs::path scene = folder.path() / "shot.max";
  std::string drives = "C=" + folder.path().string();
};

TEST_F(TerminalE2E, TheBarFitsEightyColumnsAndNeverStacks) {
  Terminal terminal(args(), folder.path(), drives, 80);
  EXPECT_EQ(terminal.finish(), 0) << terminal.output;
  bool drawn = false;
  bool ticked = false;
  for (const Piece& piece : pieces(terminal.output)) {
    // The table at the end lists paths as long as they are.
    if (piece.text.starts_with("frame  status")) break;
    EXPECT_LE(piece.text.size(), 80u) << piece.text;
    if (!is_bar(piece.text)) continue;
    drawn = true;
    // A bar left standing at the end of a line would be one of a stack.
    EXPECT_FALSE(piece.ends_line) << piece.text;
    // The clock moved while frame 2 sent nothing for seconds.
    if (piece.text.find("| 00:00:02") != std::string::npos) ticked = true;
  }
  EXPECT_TRUE(drawn) << terminal.output;
  EXPECT_TRUE(ticked) << terminal.output;
}

TEST_F(TerminalE2E, ANarrowerWindowGetsANarrowerBarAtOnce) {
  Terminal terminal(args(), folder.path(), drives, 80);
  ASSERT_TRUE(terminal.read_until("| frame 2 ")) << terminal.output;
  const std::size_t resized_at = terminal.output.size();
  terminal.resize(40);
  // The bar of 79 columns wrapped onto a second row of 40: both go before the new one.
  EXPECT_TRUE(terminal.read_until("\r\x1b[1A\x1b[J", resized_at)) << terminal.output;
  EXPECT_EQ(terminal.finish(), 0) << terminal.output;
  bool narrow = false;
  for (const Piece& piece : pieces(terminal.output.substr(resized_at))) {
    if (piece.text.starts_with("frame  status")) break;
    if (!is_bar(piece.text)) continue;
    EXPECT_LE(piece.text.size(), 39u) << piece.text;
    narrow = true;
  }
  EXPECT_TRUE(narrow) << terminal.output;
}

}  // namespace
}  // namespace brimvault::e2e
