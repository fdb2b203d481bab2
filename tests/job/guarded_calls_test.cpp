// Guarded host calls: real faults raised by the stand-in host are trapped into guard text and
// a crash report; thrown exceptions pass through unchanged and still leave their report.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/runtime/faults.h"
#include "host/sdk/fnpub/max_exception.h"
#include "job/core/guarded_calls.h"
#include "job/job_start.h"
#include "job_fixture.h"
#include "support/text.h"

namespace brimvault {
namespace {

using host::Fault;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class GuardedCallTest : public testing::JobFixture {
 protected:
  // Loads a scene of the given renderer settings as the job's scene.
  void load_renderer(const std::string& renderer) {
    // The stream is a temporary that closes at the end of its statement, so the scene is fully
    // written before StartJob reads it. The renderer text is pasted in as it is and must be valid
    // JSON. Each call overwrites the same file.
    const std::string path = testing::log_folder() + "/guarded.max";
    std::ofstream(path) << R"({"brimvaultScene": 1, "renderer": )" << renderer << "}";
    StartJob(state, to_wstring(path), L"");
  }

  // Starts non-empty so that a test can tell a guard that cleared the text from one that never
  // touched it.
  std::string guard_text = "stale";
};

TEST_F(GuardedCallTest, TrapsHardwareFaultsIntoGuardTextAndReport) {
  struct FaultCase {
    Fault fault;
    const char* name;
    const char* codeLine;
    // Whether the report must have a write address line; the test also fails if the line shows up
    // where it is not expected.
    bool hasAddressLine;
  };
  const FaultCase cases[] = {
      {Fault::access_violation, "Access Violation", "\nException Code:  C0000005\n", true},
      {Fault::divide_by_zero, "Integer Divide By Zero", "\nException Code:  C0000094\n", false},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool finished = false;
    // The -1 is what the guard returns after a trap. The fault leaves the callable at raise_fault,
    // so neither the flag nor the 5 may come through.
    const int result = guarded_host_call(state, "HostCall", -1, guard_text, [&] {
      host::raise_fault(c.fault, L"");
      finished = true;
      return 5;
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(guard_text, std::string("Trapped SEH Exception in HostCall(): ") + c.name);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(state.lastCrashReport.rfind("Process:  ", 0), 0u);
    EXPECT_TRUE(has(state.lastCrashReport, c.codeLine)) << state.lastCrashReport;
    EXPECT_EQ(has(state.lastCrashReport, "\nWrite Address:  00000000\n"), c.hasAddressLine);
    // The failure text is the guard text, a newline and then the stored report, so it must be
    // built before another guarded call replaces that report.
    EXPECT_EQ(guard_failure_text(state, guard_text), guard_text + "\n" + state.lastCrashReport);
  }
}

TEST_F(GuardedCallTest, ThrownExceptionsPassUnchangedAndLeaveTheirReport) {
  // This form takes no trap result, as the callable returns nothing.
  EXPECT_THROW(guarded_host_call(state, "HostCall", guard_text,
                                 [] { host::raise_fault(Fault::exception, L"load broke"); }),
               std::runtime_error);
  // The guard clears the stale text even when the call throws; only a trapped fault fills it.
  EXPECT_TRUE(guard_text.empty());
  EXPECT_TRUE(has(state.lastCrashReport, "\nException Code:  E06D7363\n"));

  // Puts back the text a fresh state holds, so the check at the end cannot pass on the report left
  // by the first exception.
  state.lastCrashReport = "No message";
  try {
    guarded_host_call(state, "HostCall", guard_text,
                      [] { host::raise_fault(Fault::max_exception, L"host says no"); });
    ADD_FAILURE() << "the host exception did not pass the guard";
  } catch (const MAXException& error) {
    EXPECT_EQ(error.message, L"host says no");
  }
  EXPECT_TRUE(has(state.lastCrashReport, "E06D7363"));
}

TEST_F(GuardedCallTest, AQuietCallReturnsItsResultAndClearsTheGuardText) {
  EXPECT_EQ(guarded_host_call(state, "HostCall", 0, guard_text, [] { return 42; }), 42);
  EXPECT_TRUE(guard_text.empty());
  EXPECT_EQ(state.lastCrashReport, "No message");
}

TEST_F(GuardedCallTest, TheInnermostGuardTraps) {
  std::string innerText;
  // The inner guard turns the fault into its own trap result, 7. The outer one sees an ordinary
  // return and passes the 7 on, not its own 0, with its text left empty. The comma expression
  // gives the innermost lambda an int to return.
  const int outer = guarded_host_call(state, "Outer", 0, guard_text, [&] {
    return guarded_host_call(state, "Inner", 7, innerText,
                             [] { return host::raise_fault(Fault::divide_by_zero, L""), 1; });
  });
  EXPECT_EQ(outer, 7);
  EXPECT_TRUE(guard_text.empty());
  EXPECT_EQ(innerText, "Trapped SEH Exception in Inner(): Integer Divide By Zero");
}

TEST_F(GuardedCallTest, RendererGuardsGiveTheirTrapResults) {
  load_renderer(R"({"open": "divideByZero"})");
  // A trapped open and a refused open both return 0, so a caller can tell them apart only by the
  // guard text: filled after the fault, empty after the refusal.
  EXPECT_EQ(guarded_open_cur_renderer(state, nullptr, state.renderView, RENDTYPE_NORMAL, 0, 0,
                                      guard_text),
            0);
  EXPECT_EQ(guard_text, "Trapped SEH Exception in OpenCurRenderer(): Integer Divide By Zero");
  // Ends this job before the next scene is loaded from the same path.
  EndJob(state);

  load_renderer(R"({"open": "refuse"})");
  EXPECT_EQ(guarded_open_cur_renderer(state, nullptr, state.renderView, RENDTYPE_NORMAL, 0, 0,
                                      guard_text),
            0);
  EXPECT_TRUE(guard_text.empty());
  EndJob(state);
}

TEST_F(GuardedCallTest, AFaultingCloseKeepsTheRendererAndTheJobOpen) {
  load_renderer(R"({"close": "accessViolation"})");
  ASSERT_NE(guarded_open_cur_renderer(state, nullptr, state.renderView, RENDTYPE_NORMAL, 0, 0,
                                      guard_text),
            0);
  // Set by hand because the open above was called directly; EndJob is then expected to try the
  // close that faults.
  state.rendererOpen = true;
  const auto replies = run(L"EndJob");
  // A failed EndJob still answers twice, the error first and SUCCESS after it. The count is
  // asserted because both entries are indexed below.
  ASSERT_EQ(replies.size(), 2u);
  // The error carries the close's own report; the failure passing EndJob's guard on its way out
  // leaves a report of its own in lastCrashReport.
  const std::string error = to_string(replies[0]);
  EXPECT_EQ(error.rfind("ERROR: Trapped SEH Exception in CloseCurRenderer(): Access Violation\n"
                        "Process:  ",
                        0),
            0u);
  EXPECT_TRUE(has(error, "\nException Code:  C0000005\nWrite Address:  00000000\n")) << error;
  EXPECT_TRUE(has(state.lastCrashReport, "\nException Code:  E06D7363\n"));
  EXPECT_EQ(replies[1], L"SUCCESS");
  // The fault ends the command before the state is reset, so the renderer and the job both still
  // count as open.
  EXPECT_TRUE(state.rendererOpen);
  EXPECT_TRUE(state.jobRunning);
}

}  // namespace
}  // namespace brimvault
