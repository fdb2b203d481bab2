// The command line of `brimvault-worker session`: its options, and their conversion into the
// session's settings.
// Errors: make_session_options throws std::runtime_error when the job info file cannot be read.
#pragma once

#include "worker/session/session.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvault::worker {

/// The options as typed.
struct SessionArguments {
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  std::string commands_file;
  std::string job_info_file;
  std::string host;
  std::vector<std::string> host_args;
  std::string host_output;
  bool no_launch = false;
  std::string transcript_file;
  unsigned timeout_seconds = 300;
};

/// Adds the options of the session subcommand to `command`, to be parsed into `arguments`.
void add_session_options(CLI::App& command, SessionArguments& arguments);

/// The session's settings; `default_host` is used without --host.
SessionOptions make_session_options(const SessionArguments& arguments,
                                    const std::filesystem::path& default_host);

}  // namespace brimvault::worker
