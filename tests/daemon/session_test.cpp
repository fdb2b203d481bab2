// The daemon session against a real loopback worker, on a test clock.
#include "daemon/session.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host/sdk/fnpub/max_exception.h"
#include "host/sdk/maxscript/maxscript.h"
#include "job/core/guarded_calls.h"
#include "job/core/job_state.h"
#include "net/simple_socket.h"
#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/message_queue.h"
#include "support/log.h"
#include "tests/support/fixtures/loopback_peer.h"
#include "tests/support/fixtures/temp_folder.h"
#include "tests/support/fixtures/test_clock.h"

namespace brimvault {

namespace {

using Peer = fixtures::LoopbackPeer;
using fixtures::TestClock;

// "Brimvault " + "Mmm dd yyyy hh:mm:ss R", the day padded with a blank.
bool is_stamp_line(const std::string& line) {
  // Each character of the shape names a class: A an upper-case letter, a a lower-case one, d a
  // digit, D the first place of the day, which is a blank or 1 to 3. The rest stand for
  // themselves. "Jan  5" fits, "Jan 05" does not.
  const std::string shape = "Brimvault Aaa Dd dddd dd:dd:dd R";
  if (line.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    const bool fits = shape[i] == 'A'   ? std::isupper(static_cast<unsigned char>(c))
                      : shape[i] == 'a' ? std::islower(static_cast<unsigned char>(c))
                      : shape[i] == 'D' ? c == ' ' || (c >= '1' && c <= '3')
                      : shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c))
                                        : c == shape[i];
    if (!fits) return false;
  }
  return true;
}

std::string read_log() {
  const char* tmp = std::getenv("TMP");
  // Opened in binary so that CR LF stays visible to the tests that look for it. TMP must be set by
  // now, since a path cannot be made from a null pointer.
  std::ifstream in(std::filesystem::path(tmp) / "brimvault.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Member order matters: the scoped clock refers to testClock, so it is made after it and goes
// before it, and the job state and the socket live wholly within its span.
class SessionTest : public ::testing::Test {
 protected:
  // One log per test program, in a folder of its own (CTest runs programs side by side).
  static void SetUpTestSuite() { fixtures::program_tmp(); }

  // Runs a session against `worker`, which plays the farm side on its own thread.
  bool run(Peer& peer, const std::wstring& token, const std::function<void(Peer&)>& worker) {
    // The session runs on the test's own thread and the farm side on this one, since each blocks
    // waiting for the other.
    std::thread farm([&] {
      peer.accept();
      worker(peer);
    });
    const bool result = RunBrimvaultDaemon(state, session, peer.port(), token);
    // Joining before the return lets the caller read, without a lock, whatever the worker stored
    // through its captures.
    farm.join();
    return result;
  }

  TestClock testClock;
  platform::ScopedClock scopedClock{testClock};
  JobState state;
  win32::simple_socket session;
};

TEST_F(SessionTest, SendsTheTokenThenTheBuildStampAndEndsTrueWhenTheWorkerHangsUp) {
  // Each token is paired with the bytes expected on the wire: the empty token still arrives as a
  // message of its own, and U+00F8 becomes the two UTF-8 bytes C3 B8.
  const std::pair<std::wstring, std::string> tokens[] = {
      {L"tok-123", "tok-123"}, {L"", ""}, {L"t\u00f8ken", "t\xc3\xb8ken"}};
  for (const auto& [token, wire] : tokens) {
    Peer peer;
    std::string received, stamp;
    EXPECT_TRUE(run(peer, token, [&](Peer& p) {
      received = p.read();
      p.write("QuorvaneStartup");
      stamp = p.read();
      p.close();
    }));
    EXPECT_EQ(received, wire);
    EXPECT_TRUE(is_stamp_line(stamp)) << stamp;
    EXPECT_FALSE(daemon_running);
    EXPECT_FALSE(session.connected());
  }
  // A session that ends well makes no pause; compare the single 150 ms sleep after each failed
  // one.
  EXPECT_TRUE(testClock.sleeps().empty());
}

TEST_F(SessionTest, FailedSessionsSendOneErrorLinePauseAndCloseSoTheNextSessionConnects) {
  // The table drives one failed session per row. The worker acts after the token has been read,
  // and the lines it should then receive are listed in order, with "incompatible" standing for the
  // build stamp followed by the version message.
  struct Case {
    const char* name;
    std::function<void(Peer&)> worker;  // ends after the token's answer
    std::vector<std::string> expected;  // what follows; "stamp" matches the stamp
    std::string logged;
  };
  const Case cases[] = {
      {"greeting in other case",
       [](Peer& p) { p.write("quorvanestartup"); },
       {"incompatible",
        "ERROR: Exception caught in 3ds max: Incorrect handshake with Quorvane "
        "plugin."},
       "Exception: Incorrect handshake with Quorvane plugin."},
      {"greeting with a blank",
       [](Peer& p) { p.write("QuorvaneStartup "); },
       {"incompatible",
        "ERROR: Exception caught in 3ds max: Incorrect handshake with Quorvane "
        "plugin."},
       "Exception: Incorrect handshake with Quorvane plugin."},
      {"no greeting in time",
       [this](Peer&) { testClock.time_out_next_waits(1); },
       {"ERROR: Exception caught in 3ds max: simple_socket: Timed out waiting for header packet "
        "to arrive."},
       "Exception: simple_socket: Timed out waiting for header packet to arrive."},
      {"bad escape in a command",
       [](Peer& p) {
         p.write("QuorvaneStartup");
         // Takes the build stamp off the connection, so that the next line read is the error. The
         // command then sent ends in a backslash and a q, an escape the session rejects.
         p.read();
         p.write("RenderTask,a\\q");
       },
       {"ERROR: Exception caught in 3ds max: unknown escape sequence"},
       "Exception: unknown escape sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is shared by all rows, so sleeps are counted from here: each row must add exactly
    // one.
    const std::size_t sleepsBefore = testClock.sleeps().size();
    Peer peer;
    std::vector<std::string> lines;
    bool closed = false;
    EXPECT_FALSE(run(peer, L"t", [&](Peer& p) {
      p.read();
      c.worker(p);
      for (std::size_t i = 0; i < c.expected.size(); ++i) lines.push_back(p.read());
      // Seeing the end of the connection straight after the expected lines proves that nothing
      // more was sent.
      closed = p.at_end();
    }));
    ASSERT_EQ(lines.size(), c.expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.expected[i] == "incompatible") {
        const std::string tail = "   Incompatible plugin versions detected, exiting.";
        // Guards the subtractions below, which would wrap for a line shorter than the tail.
        ASSERT_GT(lines[i].size(), tail.size());
        EXPECT_TRUE(is_stamp_line(lines[i].substr(0, lines[i].size() - tail.size())));
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
      } else {
        EXPECT_EQ(lines[i], c.expected[i]);
      }
    }
    EXPECT_TRUE(closed);
    EXPECT_FALSE(session.connected());
    EXPECT_FALSE(daemon_running);
    const auto sleeps = testClock.sleeps();
    ASSERT_EQ(sleeps.size(), sleepsBefore + 1);
    EXPECT_EQ(sleeps.back(), 150u);
    // The CR LF in the search pins the end of the logged line, so a longer message would not
    // match.
    EXPECT_NE(read_log().find(c.logged + "\r\n"), std::string::npos);

    // The same socket serves the next session.
    Peer next;
    EXPECT_TRUE(run(next, L"t", [](Peer& p) {
      p.read();
      p.write("QuorvaneStartup");
      p.read();
      p.close();
    }));
  }
  // The first wait on record is the one for the greeting that never came, and it asked for 120
  // seconds.
  EXPECT_EQ(testClock.waited_seconds().front(), 120);
}

TEST_F(SessionTest, IdleTimeOutsPumpWindowMessagesAndTheLoopServesTheNextCommand) {
  int procedureRuns = 0;
  // Created on the thread that will run the session, while the message is posted from the worker's
  // thread; the procedure can run only if the session pumps messages.
  const platform::WindowHandle window =
      platform::create_window([&](const platform::WindowMessage&) { ++procedureRuns; });
  Peer peer;
  std::string reply;
  const std::uint32_t start = testClock.now();
  EXPECT_TRUE(run(peer, L"t", [&](Peer& p) {
    p.read();
    p.write("QuorvaneStartup");
    p.read();
    platform::post_message(platform::WindowMessage{window, 0x400, 0, 0});
    // The message is already queued when the three time-outs begin. CONTINUE and the unknown
    // command follow only after them, which shows that idle time-outs do not end the session.
    testClock.time_out_next_waits(3);
    p.write("CONTINUE");
    p.write("Bogus,1");
    // CONTINUE draws no reply, so the first line to arrive answers the unknown command.
    reply = p.read();
    p.close();
  }));
  platform::destroy_window(window);
  EXPECT_EQ(procedureRuns, 1);
  // Three waits of 120 seconds move the test clock by 360000 ms, and nothing else may move it.
  EXPECT_EQ(testClock.now() - start, 3u * 120000u);
  EXPECT_EQ(reply, "ERROR: Unexpected command \"Bogus\" received.");
  const std::string log = read_log();
  EXPECT_NE(log.find("\r\nGot command: CONTINUE\r\n\r\n"), std::string::npos);
  EXPECT_NE(log.find("Warning: ignoring CONTINUE statement\r\n"), std::string::npos);
}

TEST_F(SessionTest, EachKindOfEscapedExceptionGetsItsOwnLogAndErrorLine) {
  // For each kind of exception, the line sent to the worker and the line logged are given apart,
  // because they can differ: running out of memory sends a full sentence but logs only
  // "std::bad_alloc".
  struct Case {
    const char* kind;
    std::function<void()> raise;
    std::string line;
    std::string logged;  // empty: nothing logged
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); },
       "ERROR: Exception caught in 3ds max: Out of memory.  There was not enough memory "
       "available to fulfill a memory request.",
       "Exception: std::bad_alloc"},
      {"standard", [] { throw std::out_of_range("index 9"); },
       "ERROR: Exception caught in 3ds max: index 9", "Exception: index 9"},
      {"host", [] { throw MAXException(L"host said no", 3); },
       "ERROR: MAXException caught in 3ds max: host said no", "MAXException: host said no"},
      {"script", [] { throw RuntimeError(L"script said no"); },
       "ERROR: Maxscript exception:-- Runtime error: script said no\n", ""},
      {"other", [] { throw 42; }, "ERROR: Unknown exception caught. (3ds max may have crashed)",
       "Unknown exception caught"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Peer peer;
    // Accepting needs its own thread only while connect() runs on this one; after the join the
    // test reads the peer directly.
    std::thread farm([&] { peer.accept(); });
    session.connect("127.0.0.1", peer.port(), 1);
    farm.join();
    try {
      c.raise();
    } catch (...) {
      // Only the socket is passed, so the function must find the exception in flight by itself and
      // has to be called inside the handler.
      report_session_exception(session);
    }
    EXPECT_EQ(peer.read(), c.line);
    // An empty `logged` skips this check; it does not prove that the log stayed silent.
    if (!c.logged.empty()) {
      EXPECT_NE(read_log().find(c.logged + "\r\n"), std::string::npos);
    }
    // Frees the shared socket so that the next row can connect it to a new peer.
    session.close(true);
  }
  // Without a connection the line is only logged.
  try {
    throw std::runtime_error("nobody listens");
  } catch (...) {
    report_session_exception(session);
  }
  EXPECT_NE(read_log().find("Exception: nobody listens\r\n"), std::string::npos);
}

TEST_F(SessionTest, AWorkerThatDiesWhileAScriptRunsEndsTheSessionFalseAndTheNextOneServes) {
  // The script sleeps; while it does, the worker resets the connection, so the script's reply
  // and then the session's error line both meet a dead connection.
  Peer peer;
  std::promise<void> startedRead;
  std::future<void> started = startedRead.get_future();
  testClock.onSleep = [&](std::uint32_t) {
    // get() leaves the future invalid, so only the first sleep resets the connection; later ones,
    // such as the pause after a failed session, return here.
    if (!started.valid()) return;
    // Waits until the worker has read "STARTED". A reset before that could discard the line
    // unread, and it also keeps both threads from using the peer at once.
    started.get();
    peer.reset();
  };
  EXPECT_FALSE(run(peer, L"t", [&](Peer& p) {
    p.read();
    p.write("QuorvaneStartup");
    p.read();
    p.write("ExecuteStringScript,-1,\"sleep 1\"");
    EXPECT_EQ(p.read(), "STARTED");
    startedRead.set_value();
  }));
  // The hook captures locals of this test, while the clock is a fixture member that outlives them;
  // it must also not act during the second session.
  testClock.onSleep = nullptr;
  EXPECT_FALSE(session.connected());
  EXPECT_FALSE(daemon_running);
  // With the connection dead the error line cannot reach the worker, so its failure to send is
  // what the log has to show.
  EXPECT_NE(read_log().find("Could not send the error line: send: error trying to send data"),
            std::string::npos);

  Peer next;
  EXPECT_TRUE(run(next, L"t", [](Peer& p) {
    p.read();
    p.write("QuorvaneStartup");
    p.read();
    p.close();
  }));
}

TEST_F(SessionTest, ErrorLinesLongerThanAFrameAreCutWithAMarker) {
  Peer peer;
  std::thread farm([&] { peer.accept(); });
  session.connect("127.0.0.1", peer.port(), 1);
  farm.join();
  // The prefix is 45 bytes and the marker 25, so the cut falls inside the two-byte character:
  // the line keeps no half of it.
  const std::wstring what = std::wstring(99925, L'x') + L"\u00f8" + std::wstring(200000, L'y');
  try {
    throw RuntimeError(what.c_str());
  } catch (...) {
    report_session_exception(session);
  }
  const std::string line = peer.read();
  const std::string marker = " ... (cut at 99970 bytes)";
  // 45 bytes of prefix and 99925 of x make 99970, so the whole line is 99970 + 25 = 99995 bytes.
  EXPECT_EQ(line.size(), 99970 + marker.size());
  EXPECT_EQ(line.substr(0, 46), "ERROR: Maxscript exception:-- Runtime error: x");
  // Byte 99969 is the last x and the marker follows at once, so no lead byte of the cut character
  // is left between them.
  EXPECT_EQ(line.substr(99970 - 1), "x" + marker);
  session.close(true);
}

TEST_F(SessionTest, AFaultTrappedInsideTheCLibraryIsReportedToLogAndWorkerAndEndsTheHost) {
  // The fast style forks without starting the program anew, which lets the child inherit the
  // connection made below. The accepting thread is joined before that, as a fork copies only the
  // calling thread.
  GTEST_FLAG_SET(death_test_style, "fast");
  Peer peer;
  std::thread farm([&] { peer.accept(); });
  session.connect("127.0.0.1", peer.port(), 1);
  farm.join();
  // Forked, the child shares the connection: what it sends before it ends reaches this peer.
  EXPECT_EXIT(
      {
        report_runtime_faults_on(session);
        std::size_t (*volatile length)(const char*) = &std::strlen;
        run_under_crash_filter(state, [&] { length(reinterpret_cast<const char*>(8)); });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(platform::kExitFaultInRuntime), "");
  // Read by the parent after the child has ended; the line waits in the connection until then.
  const std::string line = peer.read();
  EXPECT_TRUE(
      line.starts_with("ERROR: SEH exception: SEH Exception trapped in 3ds max: "
                       "Access Violation (in the C or C++ runtime, where "
                       "resuming could hang: the host ends)\nProcess:  "))
      << line;
  EXPECT_NE(line.find("\nException Code:  C0000005\n"), std::string::npos) << line;
  // The same report is checked twice: its line ends are a bare LF on the wire and CR LF in the
  // log.
  const std::string log = read_log();
  EXPECT_NE(log.find("SEH exception caught in the C or C++ runtime; the host ends\r\nProcess:  "),
            std::string::npos);
  EXPECT_NE(log.find("\r\nException Code:  C0000005\r\n"), std::string::npos);
  session.close(true);
}

TEST_F(SessionTest, AnUnreachableWorkerOrASecondCallEndsFalseWithoutSending) {
  int port = 0;
  {
    // Lives just long enough to be given a free port; once it is gone, connecting to that port is
    // refused.
    Peer gone;
    port = gone.port();
  }
  EXPECT_FALSE(RunBrimvaultDaemon(state, session, port, L"t"));
  EXPECT_NE(read_log().find("Exception: connect: Failed to connect to server at port " +
                            std::to_string(port) + "\r\n"),
            std::string::npos);
  EXPECT_FALSE(daemon_running);

  // Set by hand to stand for a session already running. The refused call must leave it true,
  // because the flag belongs to that other session.
  daemon_running = true;
  EXPECT_FALSE(RunBrimvaultDaemon(state, session, port, L"t"));
  EXPECT_TRUE(daemon_running);
  // The flag is not part of the fixture, so leaving it set would make sessions in later tests
  // refuse to start.
  daemon_running = false;
  EXPECT_NE(read_log().find("RunBrimvaultDaemon() was executed while the daemon is already "
                            "running.\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace brimvault
