/*
 * Runs whole worker sessions against a module played by the test, over a real loopback socket or
 * with a real child process, and checks the result together with the transcript. In the socket
 * tests a second thread connects to the session's port and speaks for the module while run() works
 * on the test's own thread. A handshake that passes has a fixed order: the module sends the token,
 * the worker answers QuorvaneStartup, the module sends its stamp, and only then do commands flow.
 * The launch tests start a shell or the fake host and look at how its exit is reported.
 */
#include "worker/session/session.h"

#include "tests/worker/peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::worker {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStamp = "Brimvault Apr 12 2023 12:58:28 R";

struct Outcome {
  SessionResult result = SessionResult::session_failed;
  std::string transcript;
};

SessionOptions options_for_test() {
  SessionOptions options;
  options.token = "secret";
  options.launch = false;
  // Only a safety net against a hanging test; no passing test gets near it.
  options.timeout = 60s;
  return options;
}

// Runs a session whose module side is `module`, played by a test thread on a real socket.
Outcome run_with_module(std::istream& commands, const std::function<void(test::Peer&)>& module,
                        SessionOptions options = options_for_test()) {
  std::ostringstream transcript;
  std::ostringstream announce;
  // The port has to accept connections once the session is built: the thread below may connect
  // before run() is called.
  WorkerSession session(std::move(options), transcript);
  boost::asio::io_context io;
  std::thread thread([&] {
    test::Peer peer = test::Peer::connect(io, session.port());
    module(peer);
    peer.close();
  });
  const SessionResult result = session.run(commands, announce);
  // The thread uses session, io and module by reference, so it has to end before they go out of
  // scope.
  thread.join();
  EXPECT_EQ(announce.str().substr(0, 5), "port ");
  return {result, transcript.str()};
}

Outcome run_with_module(const std::string& commands, const std::function<void(test::Peer&)>& module,
                        SessionOptions options = options_for_test()) {
  std::istringstream in(commands);
  return run_with_module(in, module, std::move(options));
}

// Command input whose second part can be read only once `gate` is ready, as when a person types
// the next line after the module has already gone.
class GatedInput : public std::streambuf {
 public:
  GatedInput(std::string first, std::string rest, std::shared_future<void> gate)
      : first_(std::move(first)), rest_(std::move(rest)), gate_(std::move(gate)) {}

 protected:
  // Called when the reader has used up the current part. The first part comes at once, the second
  // blocks until the gate opens, and the third call ends the input. Neither part may be empty,
  // since the first character of a part is returned without a look at its size.
  int_type underflow() override {
    std::string* next = nullptr;
    if (part_ == 0) {
      next = &first_;
    } else if (part_ == 1) {
      gate_.wait();
      next = &rest_;
    } else {
      return traits_type::eof();
    }
    ++part_;
    setg(next->data(), next->data(), next->data() + next->size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string first_;
  std::string rest_;
  std::shared_future<void> gate_;
  int part_ = 0;
};

// A module that answers each command with a fixed list of messages. A message that starts
// with "FUNCTION: GET" is a request: the worker's answer is read and kept. "<close>" hangs up.
struct ScriptedModule {
  std::map<std::string, std::vector<std::string>> replies;
  std::vector<std::string> received;  // commands and answers, in order

  void operator()(test::Peer& peer) {
    peer.send("secret");
    if (peer.receive() != "QuorvaneStartup") return;
    peer.send(kStamp);
    while (const std::optional<std::string> command = peer.receive()) {
      received.push_back(*command);
      // operator[] gives a command that is not listed an empty list, so the module stays silent on
      // it.
      for (const std::string& reply : replies[*command]) {
        if (reply == "<close>") return;
        peer.send(reply);
        // The next reply waits until the worker has answered this request; a question mark stands
        // for a link that closed instead.
        if (reply.starts_with("FUNCTION: GET")) received.push_back(peer.receive().value_or("?"));
      }
    }
  }
};

TEST(WorkerSession, ServesNestedRequestsAndWaitsForFinalReplies) {
  SessionOptions options = options_for_test();
  options.job_info = JobInfo::parse(R"({"jobInfo": {"Name": "Shot 12"},
      "submitInfo": {"Files": ["a.exr", "b.exr"]}})");
  ScriptedModule module;
  module.replies["ExecuteStringScript,1,\"s\""] = {
      "STARTED",
      "FUNCTION: GETJOBINFOENTRY Name",
      "FUNCTION: GETJOBINFOENTRY Missing",
      "FUNCTION: GETSUBMITINFOENTRYELEMENTCOUNT Files",
      "FUNCTION: GETSUBMITINFOENTRYELEMENT 1,Files",
      "FUNCTION: GETPATHMAPPEDFILENAME C:\\a.max",
      "FUNCTION: STDOUT: two\nlines",
      "SUCCESS: done",
  };
  module.replies["RenderTask,7"] = {"STARTED", "FUNCTION: SETTITLE Rendering image - 37.5%",
                                    "FUNCTION: PROGRESS 37.5", "SUCCESS"};
  // The comment, the blank line and the carriage return must not reach the module. std::ref is
  // needed because std::function would otherwise copy the module, and the list of received
  // messages would stay empty here.
  const Outcome outcome = run_with_module(
      "# settings need no reply\n\nTempFolder,C:/temp\r\nExecuteStringScript,1,\"s\"\n"
      "RenderTask,7\n",
      std::ref(module), std::move(options));
  EXPECT_EQ(outcome.result, SessionResult::succeeded);
  EXPECT_EQ(module.received,
            (std::vector<std::string>{"TempFolder,C:/temp", "ExecuteStringScript,1,\"s\"",
                                      "SUCCESS: Shot 12", "FAILURE: no job info entry Missing",
                                      "SUCCESS: 2", "SUCCESS: b.exr", "SUCCESS: C:\\a.max",
                                      "RenderTask,7"}));
  // The first characters of a line tell who speaks: "<" is from the module, ">" goes to it, "-" is
  // a note of the worker, and "<+" is a further line of the same message. The token itself is not
  // shown.
  EXPECT_EQ(outcome.transcript,
            "< [token]\n"
            "> QuorvaneStartup\n"
            "< Brimvault Apr 12 2023 12:58:28 R\n"
            "> TempFolder,C:/temp\n"
            "> ExecuteStringScript,1,\"s\"\n"
            "< STARTED\n"
            "< FUNCTION: GETJOBINFOENTRY Name\n"
            "> SUCCESS: Shot 12\n"
            "< FUNCTION: GETJOBINFOENTRY Missing\n"
            "> FAILURE: no job info entry Missing\n"
            "< FUNCTION: GETSUBMITINFOENTRYELEMENTCOUNT Files\n"
            "> SUCCESS: 2\n"
            "< FUNCTION: GETSUBMITINFOENTRYELEMENT 1,Files\n"
            "> SUCCESS: b.exr\n"
            "< FUNCTION: GETPATHMAPPEDFILENAME C:\\a.max\n"
            "> SUCCESS: C:\\a.max\n"
            "< FUNCTION: STDOUT: two\n"
            "<+ lines\n"
            "< SUCCESS: done\n"
            "> RenderTask,7\n"
            "< STARTED\n"
            "< FUNCTION: SETTITLE Rendering image - 37.5%\n"
            "< FUNCTION: PROGRESS 37.5\n"
            "< SUCCESS\n"
            "- session succeeded\n");
}

TEST(WorkerSession, FailsOnErrorRepliesAndSessionErrors) {
  struct Case {
    std::string name;
    std::string commands;
    std::map<std::string, std::vector<std::string>> replies;
    SessionResult result;
    std::vector<std::string> present;  // transcript lines that must appear
    std::vector<std::string> absent;   // and lines that must not
  };
  // The rows cover two kinds of failure. An ERROR reply on a link that stays up marks its command
  // as failed and later commands still run; a hang-up or a reply that does not fit ends the
  // session, so an EndJob that follows is not sent. The late error of TempFolder arrives while the
  // reply to EndJob is awaited, and is put down to TempFolder. An error after the last command is
  // still found, as the worker reads on before it ends.
  const Case cases[] = {
      {"all replies succeed",
       "CONTINUE\nEndJob\n",
       {{"EndJob", {"SUCCESS"}}},
       SessionResult::succeeded,
       {"- session succeeded"},
       {}},
      {"error before the final reply",
       "EndJob\n",
       {{"EndJob",
         {"ERROR: EndJob called when consistency check flag jobRunning was not set", "SUCCESS"}}},
       SessionResult::command_failed,
       {"- command failed: EndJob", "- session ended; commands failed"},
       {}},
      {"unknown word",
       "Bogus,1\n",
       {{"Bogus,1", {"ERROR: Unexpected command \"Bogus\" received."}}},
       SessionResult::command_failed,
       {"- command failed: Bogus,1"},
       {}},
      {"late error of a silent command",
       "TempFolder\nEndJob\n",
       {{"TempFolder", {"ERROR: TempFolder: Expected 1 parameter, got 0"}},
        {"EndJob", {"SUCCESS"}}},
       SessionResult::command_failed,
       {"- command failed: TempFolder"},
       {"- command failed: EndJob"}},
      {"error of the last silent command, read while draining",
       "CurrentTask,x\n",
       {{"CurrentTask,x",
         {"ERROR: CurrentTask: Parameter 1 , \"x\", is not a valid task number."}}},
       SessionResult::command_failed,
       {"- command failed: CurrentTask"},
       {}},
      {"script error ends the session",
       "ExecuteStringScript,1,x\nEndJob\n",
       {{"ExecuteStringScript,1,x",
         {"STARTED", "ERROR: Maxscript exception:-- Runtime error: x", "<close>"}}},
       SessionResult::session_failed,
       {"- the host ended the session", "- session failed"},
       {"> EndJob"}},
      {"host hangs up while a reply is owed",
       "RenderTask,1\n",
       {{"RenderTask,1", {"STARTED", "<close>"}}},
       SessionResult::session_failed,
       {"- connection closed while waiting for the reply to RenderTask,1"},
       {}},
      {"reply that does not fit the command",
       "RenderTask,1\nEndJob\n",
       {{"RenderTask,1", {"SUCCESS Scene loaded successfully"}}},
       SessionResult::session_failed,
       {"- unexpected reply"},
       {"> EndJob"}},
  };
  for (const Case& c : cases) {
    ScriptedModule module{c.replies, {}};
    const Outcome outcome = run_with_module(c.commands, std::ref(module));
    EXPECT_EQ(outcome.result, c.result) << c.name << "\n" << outcome.transcript;
    // With a line break put in front, the first line can be searched for like the others, as a
    // whole line.
    const std::string lines = "\n" + outcome.transcript;
    for (const std::string& line : c.present) {
      EXPECT_NE(lines.find("\n" + line + "\n"), std::string::npos) << c.name << ": " << line;
    }
    for (const std::string& line : c.absent) {
      EXPECT_EQ(lines.find("\n" + line + "\n"), std::string::npos) << c.name << ": " << line;
    }
  }
}

TEST(WorkerSession, RejectsAPeerWithABadToken) {
  struct Case {
    std::string name;
    std::function<void(test::Peer&)> first;  // what the peer sends in place of the token
    std::string transcript;
  };
  // The first four bytes are read as a big-endian length. In the second row they are "GET ", which
  // is 0x47455420, or 1195725856, the number in the expected note.
  const Case cases[] = {
      {"wrong token", [](test::Peer& peer) { peer.send("secreT"); },
       "< [token]\n- rejected connection: bad token\n- session failed\n"},
      {"garbage with a length over the limit",
       [](test::Peer& peer) { peer.send_raw("GET / HTTP/1.1\r\n\r\n"); },
       "- message of 1195725856 bytes announced, more than the limit of 100000\n"
       "- rejected connection: bad token\n- session failed\n"},
      {"frame cut short",
       [](test::Peer& peer) {
         // The size of 7 is given because the text starts with zero bytes, at which a plain C
         // string would end. The header announces 6 bytes, and 3 follow before the close.
         peer.send_raw(std::string("\0\0\0\x06sec", 7));
         peer.close();
       },
       "- connection closed in the middle of a message\n"
       "- rejected connection: bad token\n- session failed\n"},
  };
  for (const Case& c : cases) {
    bool greeted = false;
    const Outcome outcome = run_with_module("EndJob\n", [&](test::Peer& peer) {
      c.first(peer);
      greeted = peer.receive().has_value();
    });
    EXPECT_EQ(outcome.result, SessionResult::session_failed) << c.name;
    EXPECT_FALSE(greeted) << c.name;
    EXPECT_EQ(outcome.transcript, c.transcript) << c.name;
  }
}

TEST(WorkerSession, GivesUpOnAHostThatNeverConnectsAndTakesNoneLater) {
  SessionOptions options = options_for_test();
  // No peer thread runs here, so the wait for a connection has to end by this limit.
  options.timeout = 1ms;
  std::ostringstream transcript;
  std::ostringstream announce;
  WorkerSession session(std::move(options), transcript);
  std::istringstream commands("EndJob\n");
  EXPECT_EQ(session.run(commands, announce), SessionResult::session_failed);
  EXPECT_EQ(transcript.str(), "- timed out waiting for the host to connect\n- session failed\n");
  boost::asio::io_context io;
  // port() still gives the old number after run(), and a connect to it must be refused, as the
  // session no longer listens.
  EXPECT_THROW(test::Peer::connect(io, session.port()), boost::system::system_error);
}

TEST(WorkerSession, ShowsWhyTheModuleEndedWhenTheNextCommandCannotBeSent) {
  std::promise<void> gone;
  std::string rest;
  // A write after the other side has closed can still succeed, because TCP only queues the bytes.
  // Fifty commands that need no reply give the failure room to show before EndJob.
  for (int i = 0; i < 50; ++i) rest += "TempFolder,C:/temp\n";
  GatedInput input("OverrideSaveFile,x\n", rest + "EndJob\n", gone.get_future().share());
  std::istream commands(&input);
  const Outcome outcome = run_with_module(commands, [&](test::Peer& peer) {
    peer.send("secret");
    if (peer.receive() != "QuorvaneStartup") return;
    peer.send(kStamp);
    if (peer.receive() != "OverrideSaveFile,x") return;
    peer.send("ERROR: Exception caught in 3ds max: bad lexical cast");
    peer.close();
    // Opened only after the close, so that the worker cannot read its next command before the
    // module is gone.
    gone.set_value();
  });
  EXPECT_EQ(outcome.result, SessionResult::session_failed);
  const std::string lines = "\n" + outcome.transcript;
  // The failed send must not hide the reason: the message that was still waiting to be read comes
  // before the note that the session ended.
  EXPECT_NE(lines.find("\n< ERROR: Exception caught in 3ds max: bad lexical cast\n"
                       "- the host ended the session\n- session failed\n"),
            std::string::npos)
      << outcome.transcript;
}

// Launches a host through /bin/sh: `sh -c SCRIPT --script FILE` gives $1 = FILE.
Outcome run_with_shell_host(const std::string& shell_script) {
  SessionOptions options = options_for_test();
  options.launch = true;
  options.host = "/bin/sh";
  options.host_args = {"-c", shell_script};
  std::ostringstream transcript;
  std::ostringstream announce;
  WorkerSession session(std::move(options), transcript);
  std::istringstream commands("EndJob\n");
  const SessionResult result = session.run(commands, announce);
  // A launched host learns the port from its startup script, so nothing is announced, unlike in
  // run_with_module.
  EXPECT_EQ(announce.str(), "");
  return {result, transcript.str()};
}

TEST(WorkerSession, ReportsHowAHostThatNeverConnectedEnded) {
  // The exit code tells which check failed: 9 for the file mode, 8 for a missing daemon call, 7
  // for a token on the command line. 3 means that the checks held, and the test expects exactly
  // that. The second script turns core files off and then kills its own shell.
  const std::pair<std::string, std::string> cases[] = {
      // The script file is private, holds the daemon call, and the token is on no command line.
      {"test \"$(stat -c %a \"$1\")\" = 600 || exit 9; "
       "grep -qx 'QuorvaneUtil.RunBrimvaultDaemon [0-9]* \"secret\"' \"$1\" || exit 8; "
       "case \"$0 $*\" in *secret*) exit 7;; esac; exit 3",
       "- host exited with code 3"},
      {"ulimit -c 0; kill -SEGV $$", "- host was killed by signal 11 (SIGSEGV)"},
  };
  for (const auto& [script, note] : cases) {
    const Outcome outcome = run_with_shell_host(script);
    EXPECT_EQ(outcome.result, SessionResult::session_failed);
    EXPECT_EQ(outcome.transcript,
              "- host exited before connecting\n" + note + "\n- session failed\n");
  }
}

TEST(WorkerSession, LaunchedHostServesTheSessionAndIsReaped) {
  // The session itself goes the same way in both rows; an exit code of 5 alone turns it into a
  // failure.
  const std::pair<std::string, bool> cases[] = {{"0", true}, {"5", false}};
  for (const auto& [code, ok] : cases) {
    const SessionResult expected = ok ? SessionResult::succeeded : SessionResult::session_failed;
    SessionOptions options = options_for_test();
    // With no token given, the handshake must still pass, so the session has to supply one to the
    // host by itself.
    options.token.reset();
    options.launch = true;
    options.host = WORKER_FAKE_HOST;
    options.host_args = {"--exit", code};
    std::ostringstream transcript;
    std::ostringstream announce;
    WorkerSession session(std::move(options), transcript);
    std::istringstream commands("EndJob\n");
    EXPECT_EQ(session.run(commands, announce), expected);
    EXPECT_EQ(transcript.str(),
              "< [token]\n> QuorvaneStartup\n< Brimvault Apr 12 2023 12:58:28 R\n> EndJob\n"
              "< SUCCESS\n" +
                  std::string(ok ? "- host exited with code 0\n- session succeeded\n"
                                 : "- host exited with code 5\n- session failed\n"));
  }
}

// A host that prints its startup script - as a host does whose script fails - shows the
// token hidden; it gets only its standard streams, not even a descriptor the worker inherited.
TEST(WorkerSession, TheHostsOutputHidesTheTokenAndTheHostGetsOnlyItsStreams) {
  const fixtures::TempFolder folder;
  const std::filesystem::path output = folder.write("host.txt", "an older run\n");
  ::chmod(output.c_str(), 0644);
  // Opened without O_CLOEXEC, so it would pass to the host unless the worker keeps it back.
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  SessionOptions options = options_for_test();
  options.token = "secret";
  options.launch = true;
  options.host = WORKER_FAKE_HOST;
  options.host_args = {"--describe", "1"};
  options.host_output = output;
  std::ostringstream transcript;
  std::ostringstream announce;
  WorkerSession session(std::move(options), transcript);
  std::istringstream commands("EndJob\n");
  EXPECT_EQ(session.run(commands, announce), SessionResult::session_failed);
  ::close(inherited);
  const std::string script =
      "QuorvaneUtil.RunBrimvaultDaemon " + std::to_string(session.port()) + " \"[token]\"\n";
  // The host prints the script twice, once as a description and once in its error, and both copies
  // must have the token replaced.
  EXPECT_EQ(fixtures::read_file(output), "descriptors: 0 1 2\nscript mode: 600\nscript: " + script +
                                             "fake host: unexpected startup script: " + script);
  // The output hides the token, so it follows the umask as any output does.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  // The mask can only be read by setting it, hence the two calls above. With a mask of 022 the
  // mode is 0644; 07777 also takes in the setuid, setgid and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(transcript.str(),
            "- host exited before connecting\n- host exited with code 90\n- session failed\n");
}

}  // namespace
}  // namespace brimvault::worker
