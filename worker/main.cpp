// brimvault-worker: serves one farm session of the Brimvault module, or renders a whole job.
#include "brimvault_version.h"
#include "worker/job_info.h"
#include "worker/job_runner.h"
#include "worker/private_files.h"
#include "worker/render_cli.h"
#include "worker/session.h"
#include "worker/startup.h"
#include "worker/summary.h"

#include <boost/asio/signal_set.hpp>

#include <CLI/CLI.hpp>

#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <climits>
#include <fstream>
#include <iostream>
#include <optional>

namespace {

// The host program that sits beside this executable.
std::filesystem::path default_host() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "brimvault-host";
  path[n] = '\0';
  return std::filesystem::path(path).parent_path() / "brimvault-host";
}

int render(const brimvault::worker::RenderRequest& request) {
  using namespace brimvault::worker;
  boost::asio::io_context io;
  const PrivateDir work;
  RunnerOptions options = request.runner;
  options.work_folder = work.path();
  const std::unique_ptr<Display> display =
      make_display(std::cout, ::isatty(STDOUT_FILENO) == 1, request.verbosity);
  JobRunner runner(io, std::move(options), *display);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& error, int signal) {
        if (error) return;
        runner.request_stop(signal);
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);
  const JobResult result = runner.run();
  signals.cancel();
  if (request.verbosity != Verbosity::quiet) write_table(std::cout, result);
  int status = exit_code(result);
  if (request.json) {
    try {
      write_json(*request.json, result);
    } catch (const std::exception& e) {
      std::cerr << "brimvault-worker: " << e.what() << '\n';
      if (status == 0) status = 2;
    }
  }
  if (request.contact_sheet) {
    try {
      const int count = write_contact_sheet(*request.contact_sheet, result);
      std::cout << "contact sheet of " << count << " frames: " << request.contact_sheet->string()
                << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "brimvault-worker: " << e.what() << '\n';
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brimvault::worker;
  CLI::App app{"Reference farm worker for the Brimvault module"};
  app.set_version_flag("--version", "brimvault-worker " BRIMVAULT_VERSION);
  app.require_subcommand(1);
  CLI::App* render_command = app.add_subcommand("render", "Render frames of a scene as one job");
  RenderArguments render_arguments;
  add_render_options(*render_command, render_arguments);
  CLI::App* session = app.add_subcommand("session", "Serve one session and exit");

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

  session->add_option("--port", port, "Port on 127.0.0.1 to listen on (default: ephemeral)");
  session->add_option("--token", token, "Token the host must send (default: random)");
  session->add_option("--commands", commands_file, "Command lines to send (default: stdin)")
      ->check(CLI::ExistingFile);
  session->add_option("--job-info", job_info_file, "JSON file that answers the farm requests")
      ->check(CLI::ExistingFile);
  session->add_option("--host", host, "Host program (default: brimvault-host beside this one)");
  session->add_option("--host-arg", host_args, "Argument for the host, before --script")
      ->allow_extra_args(false);
  session->add_option("--host-output", host_output,
                      "File for the host's stdout and stderr (default: this stderr)");
  session->add_flag("--no-launch", no_launch,
                    "Start no host; print port, token and startup script instead");
  session->add_option("--transcript", transcript_file, "Transcript file (default: stdout)");
  session
      ->add_option("--timeout", timeout_seconds,
                   "Longest wait for the host, each message and the host's exit; 0: none")
      ->capture_default_str();

  // CLI11 reads an unknown word as a missing subcommand; name the word instead.
  if (argc >= 2 && argv[1][0] != '-' && std::string_view(argv[1]) != "render" &&
      std::string_view(argv[1]) != "session") {
    std::cerr << "brimvault-worker: unknown subcommand '" << argv[1]
              << "' (expected render or session)\n";
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  if (render_command->parsed()) {
    RenderRequest request;
    try {
      request = make_render_request(render_arguments, default_host());
    } catch (const UsageError& e) {
      std::cerr << "brimvault-worker render: " << e.what() << '\n';
      return 2;
    }
    try {
      return render(request);
    } catch (const std::exception& e) {
      std::cerr << "brimvault-worker render: " << e.what() << '\n';
      return 3;
    }
  }

  try {
    SessionOptions options;
    options.port = port;
    options.token = token;
    if (!job_info_file.empty()) options.job_info = JobInfo::load(job_info_file);
    options.launch = !no_launch;
    options.host = host.empty() ? default_host() : std::filesystem::path(host);
    options.host_args = host_args;
    if (!host_output.empty()) options.host_output = host_output;
    options.timeout = std::chrono::seconds(timeout_seconds);

    std::ifstream commands_stream;
    if (!commands_file.empty()) {
      commands_stream.open(commands_file, std::ios::binary);
      if (!commands_stream) throw std::runtime_error("cannot read " + commands_file);
    }
    // The transcript file is private from its first byte; the buffer owns the descriptor.
    std::optional<__gnu_cxx::stdio_filebuf<char>> transcript_buffer;
    std::optional<std::ostream> transcript_stream;
    if (!transcript_file.empty()) {
      transcript_buffer.emplace(open_private_output(transcript_file, false).release(),
                                std::ios::out | std::ios::binary);
      transcript_stream.emplace(&*transcript_buffer);
    }
    std::ostream& transcript = transcript_stream ? *transcript_stream : std::cout;
    std::istream& commands = commands_file.empty() ? std::cin : commands_stream;

    WorkerSession worker(std::move(options), transcript);
    switch (worker.run(commands, std::cout)) {
      case SessionResult::succeeded:
        return 0;
      case SessionResult::command_failed:
        return 1;
      case SessionResult::session_failed:
        break;
    }
    return 3;
  } catch (const std::exception& e) {
    std::cerr << "brimvault-worker: " << e.what() << '\n';
    return 2;
  }
}
