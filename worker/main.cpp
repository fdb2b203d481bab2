// brimvault-worker: serves one farm session of the Brimvault module, or renders a whole job.
#include "brimvault_version.h"
#include "worker/cli/render_options.h"
#include "worker/cli/session_options.h"
#include "worker/host/private_files.h"
#include "worker/host/startup.h"
#include "worker/job/runner.h"
#include "worker/report/summary.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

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
  // readlink does not end the path with a zero byte, so one byte of the buffer is held back for
  // the terminator written below.
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // With no path to take the folder from, the bare name is returned and carries no folder at all.
  if (n <= 0) return "brimvault-host";
  path[n] = '\0';
  return std::filesystem::path(path).parent_path() / "brimvault-host";
}

// Runs one job and returns its exit code. The order of the locals matters: the display, the report
// and the work folder are declared before the runner that uses them, so they outlive it, and io
// outlives the signal sets and the timer built on it.
int render(const brimvault::worker::RenderRequest& request) {
  using namespace brimvault::worker;
  boost::asio::io_context io;
  // A worker killed outright left its folder, the startup script with its token among it.
  remove_abandoned_folders(temp_folder());
  const PrivateDir work;
  RunnerOptions options = request.runner;
  options.work_folder = work.path();
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const std::unique_ptr<Display> display = make_display(std::cout, terminal, request.verbosity);
  JsonReport report;
  if (request.json) {
    // The report is true at every moment of the job: a killed task leaves what it had done.
    options.journal = [&display, &report, file = *request.json,
                       warned = false](const JobResult& so_far) mutable {
      // A report that cannot be written must not end the job, so the exception stops here. Only
      // the first failure is shown, yet each later call tries the write again.
      try {
        report.write(file, so_far);
      } catch (const std::exception& e) {
        if (!warned) display->warning(e.what());
        warned = true;
      }
    };
  }
  JobRunner runner(io, std::move(options), *display);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // async_wait delivers one signal only, so the handler arms itself again; without that a second
  // signal would never reach request_stop to cut the grace short. It refers to itself by reference
  // and so must stay in scope while the job runs.
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& error, int signal) {
        // Cancelling the set completes the wait with an error; returning here keeps the handler
        // from arming itself again.
        if (error) return;
        runner.request_stop(signal);
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);
  // On a terminal the bar follows the window's width and its clock moves every second.
  boost::asio::signal_set window(io);
  boost::asio::steady_timer ticks(io);
  std::function<void(const boost::system::error_code&, int)> on_resize =
      [&](const boost::system::error_code& error, int) {
        if (error) return;
        display->resized();
        window.async_wait(on_resize);
      };
  std::function<void(const boost::system::error_code&)> on_tick =
      [&](const boost::system::error_code& error) {
        if (error) return;
        display->tick();
        // The next tick counts from the last expiry, not from now, so a late handler does not make
        // the clock drift: ticks due at 1, 2 and 3 s stay there even if the first is served at 1.3
        // s.
        ticks.expires_at(ticks.expiry() + std::chrono::seconds(1));
        ticks.async_wait(on_tick);
      };
  // Off a terminal neither wait is started, and the two cancels after the job find nothing to do.
  if (terminal) {
    window.add(SIGWINCH);
    window.async_wait(on_resize);
    ticks.expires_after(std::chrono::seconds(1));
    ticks.async_wait(on_tick);
  }
  // Nothing in this function runs io itself, so signals, resizes and ticks are served only while
  // the runner runs it.
  const JobResult result = runner.run();
  signals.cancel();
  window.cancel();
  ticks.cancel();
  if (request.verbosity == Verbosity::quiet) {
    write_totals(std::cout, result);
  } else {
    write_table(std::cout, result);
  }
  int status = exit_code(result);
  if (request.json) {
    try {
      // Written once more from the final result, which the journal's last call may have preceded.
      report.write(*request.json, result);
    } catch (const std::exception& e) {
      std::cerr << "brimvault-worker: " << e.what() << '\n';
      // A lost report turns a success into a failure, but a job that already failed keeps its own
      // code, which says more.
      if (status == kExitSucceeded) status = kExitUsage;
    }
  }
  if (request.contact_sheet) {
    try {
      const int count = write_contact_sheet(*request.contact_sheet, result);
      std::cout << "contact sheet of " << counted(count, "frame") << ": "
                << request.contact_sheet->string() << std::endl;
    } catch (const std::exception& e) {
      // The contact sheet is an extra: its failure is printed and leaves the exit code as it was.
      std::cerr << "brimvault-worker: " << e.what() << '\n';
    }
  }
  return status;
}

// Serves one session and maps its result to an exit code. Exceptions, such as the one for an
// unreadable commands file, are left to main, which prints them and returns kExitUsage.
int session(const brimvault::worker::SessionArguments& arguments) {
  using namespace brimvault::worker;
  SessionOptions options = make_session_options(arguments, default_host());
  remove_abandoned_folders(temp_folder());
  std::ifstream commands_stream;
  if (!arguments.commands_file.empty()) {
    commands_stream.open(arguments.commands_file, std::ios::binary);
    if (!commands_stream) throw std::runtime_error("cannot read " + arguments.commands_file);
  }
  // The buffer owns the transcript's descriptor.
  std::optional<__gnu_cxx::stdio_filebuf<char>> transcript_buffer;
  // Declared after the buffer it writes through, so it is destroyed first. Both stay empty when no
  // transcript file is named, and the transcript then goes to stdout.
  std::optional<std::ostream> transcript_stream;
  if (!arguments.transcript_file.empty()) {
    // release() gives up the descriptor so that it has a single owner; otherwise it would be
    // closed twice.
    transcript_buffer.emplace(open_output(arguments.transcript_file, false).release(),
                              std::ios::out | std::ios::binary);
    transcript_stream.emplace(&*transcript_buffer);
  }
  std::ostream& transcript = transcript_stream ? *transcript_stream : std::cout;
  std::istream& commands = arguments.commands_file.empty() ? std::cin : commands_stream;

  WorkerSession worker(std::move(options), transcript);
  switch (worker.run(commands, std::cout)) {
    case SessionResult::succeeded:
      return kExitSucceeded;
    case SessionResult::command_failed:
      return kExitFailed;
    case SessionResult::session_failed:
      // A failed session leaves the switch for the return below, which keeps it apart from a
      // command that failed in a working session.
      break;
  }
  return kExitHostFailed;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brimvault::worker;
  CLI::App app{"Reference farm worker for the Brimvault module"};
  app.set_version_flag("--version", "brimvault-worker " BRIMVAULT_VERSION);
  // Exactly one subcommand is required, so after a successful parse, one that is not session must
  // be render.
  app.require_subcommand(1);
  CLI::App* render_command = app.add_subcommand("render", "Render frames of a scene as one job");
  RenderArguments render_arguments;
  add_render_options(*render_command, render_arguments);
  CLI::App* session_command = app.add_subcommand("session", "Serve one session and exit");
  SessionArguments session_arguments;
  add_session_options(*session_command, session_arguments);

  // CLI11 reads an unknown word as a missing subcommand; name the word instead.
  if (argc >= 2) {
    const std::string_view first = argv[1];
    const bool known = first == "render" || first == "session" || first == "--help" ||
                       first == "-h" || first == "--version";
    if (!known) {
      std::cerr << "brimvault-worker: unknown " << (first[0] == '-' ? "option" : "subcommand")
                << " '" << first << "' (expected render or session)\n";
      return kExitUsage;
    }
  }
  try {
    // The help and version requests arrive as exceptions derived from ParseError. They are caught
    // first, or --help would be printed as an error and return kExitUsage.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line, named as every other error of the worker, so a farm log shows whose it is.
    std::string program = "brimvault-worker";
    // A fault in a subcommand's options points to that subcommand's help, as in "brimvault-worker
    // render: ... (see brimvault-worker render --help)". A leading option is not taken for a name.
    if (argc >= 2 && argv[1][0] != '-') program += std::string(" ") + argv[1];
    std::cerr << program << ": " << e.what() << " (see " << program << " --help)\n";
    return kExitUsage;
  }

  if (session_command->parsed()) {
    try {
      return session(session_arguments);
    } catch (const std::exception& e) {
      std::cerr << "brimvault-worker: " << e.what() << '\n';
      return kExitUsage;
    }
  }
  RenderRequest request;
  try {
    // Turning arguments into a request has its own try block, so that a usage error returns
    // kExitUsage while an exception from the job itself returns kExitHostFailed.
    request = make_render_request(render_arguments, default_host());
  } catch (const UsageError& e) {
    std::cerr << "brimvault-worker render: " << e.what() << '\n';
    return kExitUsage;
  }
  try {
    return render(request);
  } catch (const std::exception& e) {
    std::cerr << "brimvault-worker render: " << e.what() << '\n';
    return kExitHostFailed;
  }
}
