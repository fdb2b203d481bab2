/*
 * Fixes how the worker reads the text protocol, using tables of literal messages. A command is
 * sorted into a kind by its first field, and that kind tells ReplyTracker which replies to expect
 * and which one ends the exchange. The other tables cover messages judged on their own: errors
 * that end the session, late errors from commands that send no reply on success, requests that
 * need an answer and notifications that do not.
 */
#include "worker/wire/protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace brimvault::worker {
namespace {

TEST(WorkerProtocol, ClassifiesCommandsByTheirFirstField) {
  // The kind depends on the first field, but the whole line must split cleanly: a bad escape or a
  // lone backslash in a later field makes it unknown. Parameters are not counted, so RenderTask
  // without a frame keeps its kind.
  const std::pair<std::string, CommandKind> cases[] = {
      {"RenderTask,7", CommandKind::render_task},
      {"RenderTask", CommandKind::render_task},
      {"StartJob,C:/jobs/a.max,", CommandKind::start_job},
      {"EndJob", CommandKind::end_job},
      {"ExecuteMaxScriptFile,C:\\\\s.ms,true,1,false", CommandKind::execute_file},
      {"ExecuteStringScript,1,\"\\\"abc\\\"\"", CommandKind::execute_string},
      {"TempFolder,C:/temp", CommandKind::silent},
      {"CurrentTask,3", CommandKind::silent},
      {"IgnoreMissingXREFs", CommandKind::silent},
      {"CONTINUE", CommandKind::silent},
      {"\"Render\"Task,1", CommandKind::render_task},  // quotes are dropped as the module does
      {"renderTask,1", CommandKind::unknown},          // words are case-sensitive
      {"RenderTask ,1", CommandKind::unknown},         // blanks belong to the field
      {",RenderTask", CommandKind::unknown},
      {"TempFolder,a\\qb", CommandKind::unknown},  // the module rejects the whole line
      {"TempFolder,a\\", CommandKind::unknown},
  };
  for (const auto& [line, kind] : cases) EXPECT_EQ(classify_command(line), kind) << line;
  // There is no word even though TempFolder stands before the bad escape, because the line is
  // refused as a whole.
  EXPECT_EQ(command_word("TempFolder,x\\qy"), std::nullopt);
  // The word is returned unescaped: the escaped comma belongs to it and the next comma ends it.
  EXPECT_EQ(command_word("a\\,b,c"), "a,b");
}

TEST(WorkerProtocol, TracksRepliesUntilTheFinalOne) {
  using Step = ReplyTracker::Step;
  struct Case {
    CommandKind kind;
    std::vector<std::string> replies;
    Step last;  // every earlier reply must be Step::more
    bool failed;
  };
  // A render must report STARTED before SUCCESS, yet an error may end it before it starts.
  // ExecuteMaxScriptFile is stricter, as an error without STARTED is unexpected, while
  // ExecuteStringScript takes that error as final. ExecuteStringScript in turn needs the colon
  // after SUCCESS, which ExecuteMaxScriptFile can do without. Some errors are not the last reply:
  // a trapped exception in RenderFrame, an invalid max file and the EndJob consistency error are
  // each followed by one more message.
  const Case cases[] = {
      {CommandKind::render_task, {"STARTED", "SUCCESS"}, Step::final, false},
      {CommandKind::render_task,
       {"ERROR: RenderTask: Called without being in a job."},
       Step::final,
       true},
      {CommandKind::render_task,
       {"STARTED", "ERROR: Trapped SEH Exception in RenderFrame(): X\nreport",
        "ERROR: Failed to save file."},
       Step::final,
       true},
      {CommandKind::render_task, {"SUCCESS"}, Step::unexpected, false},
      {CommandKind::start_job, {"SUCCESS Scene loaded successfully"}, Step::final, false},
      {CommandKind::start_job,
       {"ERROR: Invalid max file: \"x\"", "SUCCESS Scene loaded successfully"},
       Step::final,
       true},
      {CommandKind::start_job,
       {"ERROR: StartJob: Expected 2 parameters, got 1"},
       Step::final,
       true},
      {CommandKind::end_job,
       {"ERROR: EndJob called when consistency check flag jobRunning was not set", "SUCCESS"},
       Step::final,
       true},
      {CommandKind::execute_file, {"STARTED", "SUCCESS"}, Step::final, false},
      {CommandKind::execute_file, {"STARTED", "SUCCESS: text"}, Step::final, false},
      {CommandKind::execute_file, {"STARTED", "ERROR: ExecuteMaxScriptFile: x"}, Step::final, true},
      {CommandKind::execute_file, {"ERROR: x"}, Step::unexpected, true},
      {CommandKind::execute_string, {"STARTED", "SUCCESS: "}, Step::final, false},
      {CommandKind::execute_string, {"STARTED", "SUCCESS"}, Step::unexpected, false},
      {CommandKind::execute_string,
       {"ERROR: ExecuteScript: Parameter 1 , \"x\", is not"},
       Step::final,
       true},
      {CommandKind::unknown, {"ERROR: Unexpected command \"Foo\" received."}, Step::final, true},
  };
  for (const Case& c : cases) {
    // The tracker keeps state between replies, so each case starts with a new one.
    ReplyTracker tracker(c.kind);
    // Writing i + 1 < size leaves the last reply for the check below and avoids subtracting from
    // an unsigned size.
    for (std::size_t i = 0; i + 1 < c.replies.size(); ++i) {
      EXPECT_EQ(tracker.feed(c.replies[i]), Step::more) << c.replies[i];
    }
    EXPECT_EQ(tracker.feed(c.replies.back()), c.last) << c.replies.back();
    // An error is remembered to the end: for StartJob, "Invalid max file" followed by SUCCESS is
    // final and still failed. Failure is also separate from the step, since a bare SUCCESS to a
    // render is unexpected but not failed.
    EXPECT_EQ(tracker.failed(), c.failed) << c.replies.back();
  }
}

TEST(WorkerProtocol, RecognisesSessionEndingAndLateSilentErrors) {
  // An exception trapped in RenderFrame does not end the session, unlike the general SEH message;
  // it is an ordinary reply to the render. The version banner counts only when it goes on to
  // report incompatible plugins.
  const std::pair<std::string, bool> session_errors[] = {
      {"ERROR: Exception caught in 3ds max: unknown escape sequence", true},
      {"ERROR: MAXException caught in 3ds max: x", true},
      {"ERROR: Maxscript exception:-- Runtime error: x", true},
      {"ERROR: Unknown exception caught. (3ds max may have crashed)", true},
      {"ERROR: SEH exception: SEH Exception trapped in 3ds max: X\nreport", true},
      {"Brimvault Apr 12 2023 12:58:28 R   Incompatible plugin versions detected, exiting.", true},
      {"Brimvault Apr 12 2023 12:58:28 R", false},
      {"ERROR: Trapped SEH Exception in RenderFrame(): X", false},
      {"ERROR: Failed to save file.", false},
  };
  for (const auto& [message, expected] : session_errors) {
    EXPECT_EQ(is_session_error(message), expected) << message;
  }
  // To match, a message needs the ERROR prefix, then the exact word of a silent command, then a
  // colon. TempFolderX therefore fails, and so does RenderTask, whose errors are replies for the
  // tracker.
  const std::pair<std::string, bool> silent_errors[] = {
      {"ERROR: TempFolder: Expected 1 parameter, got 0", true},
      {"ERROR: CurrentTask: Parameter 1 , \"x\", is not a valid task number.", true},
      {"ERROR: GammaCorrection: Parameter 2, \"x\", is not a valid gamma value.", true},
      {"ERROR: IgnoreRenderElementsByName: 1 more names would make 10001, more than the 10000 "
       "the job keeps; none was added.",
       true},
      {"ERROR: RenderTask: Expected 1 parameter, got 0", false},
      {"ERROR: TempFolderX: y", false},
      {"TempFolder: y", false},
  };
  for (const auto& [message, expected] : silent_errors) {
    EXPECT_EQ(is_silent_command_error(message), expected) << message;
  }
}

TEST(WorkerProtocol, ParsesRequestsAndNotifications) {
  struct Case {
    std::string message;
    std::optional<RequestType> type;
    std::string argument;
    bool notification;
  };
  // The argument is everything after the single space that follows the request name, so inner
  // blanks stay and "2,Files" is not split here. It may be empty, but without the space there is
  // no request. No message here is both a request and a notification, and an unknown name such as
  // BOGUS is neither.
  const Case cases[] = {
      {"FUNCTION: GETJOBINFOENTRY Name", RequestType::job_info_entry, "Name", false},
      {"FUNCTION: GETSUBMITINFOENTRY Frames", RequestType::submit_info_entry, "Frames", false},
      {"FUNCTION: GETSUBMITINFOENTRYELEMENTCOUNT Files",
       RequestType::submit_info_entry_element_count, "Files", false},
      {"FUNCTION: GETSUBMITINFOENTRYELEMENT 2,Files", RequestType::submit_info_entry_element,
       "2,Files", false},
      {"FUNCTION: GETAUXFILE 0", RequestType::aux_file, "0", false},
      {"FUNCTION: GETPATHMAPPEDFILENAME C:\\a b.max", RequestType::path_mapped_filename,
       "C:\\a b.max", false},
      {"FUNCTION: GETJOBINFOENTRY ", RequestType::job_info_entry, "", false},
      {"FUNCTION: STDOUT: MaxBrimvault: Render frame 7", std::nullopt, "", true},
      {"FUNCTION: WARN: w", std::nullopt, "", true},
      {"FUNCTION: PROGRESS -1", std::nullopt, "", true},
      {"FUNCTION: SETTITLE Rendering image - 37.5%", std::nullopt, "", true},
      {"FUNCTION: GETJOBINFOENTRYName", std::nullopt, "", false},
      {"FUNCTION: BOGUS x", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    const std::optional<FarmRequest> request = parse_request(c.message);
    // Stopping here on a mismatch matters, because the block below reads c.type whenever a request
    // was parsed.
    ASSERT_EQ(request.has_value(), c.type.has_value()) << c.message;
    if (request) {
      EXPECT_EQ(request->type, *c.type) << c.message;
      EXPECT_EQ(request->argument, c.argument) << c.message;
    }
    EXPECT_EQ(is_notification(c.message), c.notification) << c.message;
  }
}

}  // namespace
}  // namespace brimvault::worker
