// The job commands: frames, task numbers, job start and end, and the worker's keep-alive.
// Errors: what a command owns becomes an "ERROR: " reply; socket errors leave the command.
#pragma once

#include "job/command_support.h"

namespace brimvault {

/// RenderTask,frame: renders one frame of the running job; "STARTED", then "SUCCESS" or an
/// error line followed by "ERROR: Failed to save file.".
void render_task_command(JobState& state, const CommandFields& fields,
                         win32::simple_socket& session);
/// CurrentTask,task: notes the task number; replies only when it is no number.
void current_task_command(JobState& state, const CommandFields& fields,
                          win32::simple_socket& session);
/// StartJob,scene,camera: starts a job; any error line comes before "SUCCESS Scene loaded
/// successfully".
void start_job_command(JobState& state, const CommandFields& fields, win32::simple_socket& session);
/// EndJob: ends the job; any error line comes before "SUCCESS".
void end_job_command(JobState& state, const CommandFields& fields, win32::simple_socket& session);
/// CONTINUE: the worker's keep-alive; logged and not answered.
void continue_command(JobState& state, const CommandFields& fields, win32::simple_socket& session);

}  // namespace brimvault
