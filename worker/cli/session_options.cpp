/*
 * Declares the session options to CLI11 and converts the parsed SessionArguments into
 * SessionOptions. Options are bound to fields by reference, so the arguments must stay alive until
 * parsing is done. The commands and transcript files are not carried over into SessionOptions; a
 * caller has to take them from SessionArguments.
 */
#include "worker/cli/session_options.h"

namespace brimvault::worker {

void add_session_options(CLI::App& command, SessionArguments& a) {
  command.add_option("--port", a.port, "Port on 127.0.0.1 to listen on (default: ephemeral)");
  command.add_option("--token", a.token, "Token the host must send (default: random)");
  // ExistingFile refuses a missing path or a folder during parsing, before make_session_options
  // runs.
  command.add_option("--commands", a.commands_file, "Command lines to send (default: stdin)")
      ->check(CLI::ExistingFile);
  command.add_option("--job-info", a.job_info_file, "JSON file that answers the farm requests")
      ->check(CLI::ExistingFile);
  command.add_option("--host", a.host, "Host program (default: brimvault-host beside this one)");
  command.add_option("--host-arg", a.host_args, "Argument for the host, before --script")
      ->allow_extra_args(false);
  command.add_option("--host-output", a.host_output,
                     "File for the host's stdout and stderr (default: this stderr)");
  command.add_flag("--no-launch", a.no_launch,
                   "Start no host; print port, token and startup script instead");
  command.add_option("--transcript", a.transcript_file, "Transcript file (default: stdout)");
  command
      .add_option("--timeout", a.timeout_seconds,
                  "Longest wait for the host, each message and the host's exit; 0: none")
      ->capture_default_str();
}

SessionOptions make_session_options(const SessionArguments& a,
                                    const std::filesystem::path& default_host) {
  SessionOptions options;
  options.port = a.port;
  options.token = a.token;
  // An empty string stands for an option not given, so job_info then keeps its default. A load
  // failure is passed on to the caller as thrown.
  if (!a.job_info_file.empty()) options.job_info = JobInfo::load(a.job_info_file);
  options.launch = !a.no_launch;
  options.host = a.host.empty() ? default_host : std::filesystem::path(a.host);
  options.host_args = a.host_args;
  if (!a.host_output.empty()) options.host_output = a.host_output;
  // Zero is handed on unchanged; by the option's help it means no limit.
  options.timeout = std::chrono::seconds(a.timeout_seconds);
  return options;
}

}  // namespace brimvault::worker
