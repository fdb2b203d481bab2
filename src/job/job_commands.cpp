/*
 * Carries out the worker's job commands on the job state and turns their outcome into reply lines.
 * Frame, start and end run their work under a guard and learn of failure in two ways: a
 * std::exception is caught, or a trapped fault leaves guard_text non-empty. After either one they
 * still go on to their final line. RenderTask needs the jobRunning flag that a successful StartJob
 * sets.
 */
#include "job/job_commands.h"

#include <cstdint>
#include <exception>
#include <string>

#include "job/core/guarded_calls.h"
#include "job/core/job_state.h"
#include "job/job_start.h"
#include "paths/path_helpers.h"
#include "platform/clock.h"
#include "render/render_frame.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {

using win32::simple_socket;

namespace {

// Keeps a failed frame's reason and its final line apart for the worker.
constexpr std::uint32_t kPauseBeforeFinalLineMs = 500;

void send_error(simple_socket& session, const std::string& text) {
  brimvault_log << "Sending error" << std::endl;
  send_reply(session, "ERROR: " + text);
}

}  // namespace

void render_task_command(JobState& state, const CommandFields& fields, simple_socket& session) {
  if (!expect_parameter_count(fields, 1, "ERROR: RenderTask: Expected 1 parameter, got ", session))
    return;
  // A failed conversion has already sent its refusal, so the empty result only needs a return.
  const auto frame = convert_or_refuse<int>(fields[1], L"ERROR: RenderTask: Parameter 1 , ",
                                            L", is not a valid frame number.", session);
  if (!frame) return;
  // Stored before the job check, so currentFrame changes even when the command is then refused for
  // want of a running job.
  state.currentFrame = *frame;
  if (!state.jobRunning) {
    send_reply(session, "ERROR: RenderTask: Called without being in a job.");
    return;
  }
  send_reply(session, "STARTED");
  std::string guard_text;
  // Starts as failure: when the render call throws, the assignment never happens and the final
  // line must not report success.
  std::uint16_t result = 1;
  try {
    result = guarded_render_frame(state, state.currentFrame, session, guard_text);
  } catch (const std::exception& error) {
    send_reply(session, std::string("ERROR: ") + error.what());
    platform::sleep_ms(kPauseBeforeFinalLineMs);
  }
  // A trapped fault does not enter the catch block above; the call returns normally and only
  // guard_text tells of it.
  if (!guard_text.empty()) {
    send_reply(session, "ERROR: " + guard_failure_text(state, guard_text));
    platform::sleep_ms(kPauseBeforeFinalLineMs);
  }
  // A nonzero result without an exception or a fault sends this line as the only error after
  // "STARTED".
  send_reply(session, result == 0 ? "SUCCESS" : "ERROR: Failed to save file.");
}

void current_task_command(JobState& state, const CommandFields& fields, simple_socket& session) {
  if (!expect_parameter_count(fields, 1, "ERROR: CurrentTask: Expected 1 parameter, got ", session))
    return;
  const auto task = convert_or_refuse<int>(fields[1], L"ERROR: CurrentTask: Parameter 1 , ",
                                           L", is not a valid task number.", session);
  if (!task) return;
  state.currentTask = *task;
}

// The final line follows any error line: the worker takes the error as the job's failure.
void start_job_command(JobState& state, const CommandFields& fields, simple_socket& session) {
  if (!expect_parameter_count(fields, 2, "ERROR: StartJob: Expected 2 parameters, got ", session))
    return;
  std::string guard_text;
  try {
    // Only the recorded file name and folder come from the normalized path; the load gets
    // fields[1] as the worker sent it. The path work stands inside the try so that its exceptions
    // become an error reply too.
    const std::wstring scene = NormalizePath(with_backslashes(fields[1]));
    state.sceneFileName = FileNamePart(scene);
    state.sceneFilePath = ParentPath(scene);
    guarded_start_job(state, fields[1], fields[2], guard_text);
  } catch (const std::exception& error) {
    send_error(session, error.what());
  }
  // At most one of the two error lines is sent, because a thrown exception leaves guard_text
  // empty.
  if (!guard_text.empty()) send_error(session, guard_failure_text(state, guard_text));
  brimvault_log << "Sending success" << std::endl;
  send_reply(session, "SUCCESS Scene loaded successfully");
}

void end_job_command(JobState& state, const CommandFields&, simple_socket& session) {
  std::string guard_text;
  try {
    // Without a running job this throws, so the worker receives that error line and then
    // "SUCCESS".
    guarded_end_job(state, guard_text);
  } catch (const std::exception& error) {
    send_error(session, error.what());
  }
  if (!guard_text.empty()) send_error(session, guard_failure_text(state, guard_text));
  send_reply(session, "SUCCESS");
}

void continue_command(JobState&, const CommandFields&, simple_socket&) {
  brimvault_log << "Warning: ignoring CONTINUE statement" << std::endl;
}

}  // namespace brimvault
