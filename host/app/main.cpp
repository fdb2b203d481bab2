// brimvault-host: the stand-in 3ds Max. Loads the plug-in modules, optionally a scene, then
// runs scripts and script text in command-line order, or a listener on standard input.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "brimvault_version.h"
#include "host/runtime/render_threads.h"
#include "host/runtime/text.h"
#include "host/script/engine.h"
#include "host/script/heap.h"
#include "host/script/printing.h"
#include "host/sdk/max.h"
#include "host/sdk/maxscript/maxscript.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "plugin_loader.h"

namespace brimvault::host::app {
namespace {

constexpr const char* kEnvironmentHelp =
    "Environment:\n"
    "  TMP                 folder of temp files and of the module's log (TMPDIR when unset,\n"
    "                      else the private folder /tmp/brimvault-<uid>)\n"
    "  BRIMVAULT_DRIVES    drive letters and \\\\server\\share prefixes of Windows paths, for\n"
    "                      example C=/srv/c;D=/mnt/d;\\\\farm\\share=/mnt/share\n"
    "  BRIMVAULT_CODEPAGE  the active ANSI code page, 1252 or 65001; 65001 when unset or\n"
    "                      anything else\n"
    "\n"
    "Modules are loaded from <program folder>/../lib/brimvault/plugins in an installed tree,\n"
    "else from <program folder>/../plugins in the build tree, then each --plugin in order, and\n"
    "unloaded in reverse order at exit. A script error prints its description on standard\n"
    "error and ends the program with status 1.\n";

// The text goes out as it is, with no newline added, so a caller's message has to bring its own
// line end.
void print_error(const std::wstring& text) {
  std::fputs(narrow(text).c_str(), stderr);
  std::fflush(stderr);
}

std::wstring describe(const MAXScriptException& e) {
  return e.description();
}

// Runs one command-line action; false after a script error, which is printed.
bool run_action(bool is_file, const std::wstring& argument) {
  try {
    // The value goes out of scope at the end of the try block, so no reference from here is left
    // when collect_heap runs below.
    script::ValuePtr result = is_file ? script::run_file(argument) : script::run_text(argument);
  } catch (const MAXScriptException& e) {
    // The description is read and printed before the collection, so it cannot depend on values
    // that the collection frees.
    print_error(describe(e));
    script::collect_heap();
    return false;
  }
  script::collect_heap();
  return true;
}

// Reads script lines from standard input, runs each complete one and shows its result.
void run_listener() {
  std::string line;
  std::wstring pending;
  while (std::getline(std::cin, line)) {
    pending += widen(line);
    // Lines gather in pending until they form a complete text. If the first two of three lines
    // leave it incomplete, run_text gets the three as one text with a newline between them and
    // none after the last.
    if (script::is_incomplete(pending)) {
      pending += L'\n';
      continue;
    }
    try {
      script::ValuePtr result = script::run_text(pending);
      MAXScript_TLS* tls = get_thread_locals(thread_locals_index);
      // Recorded before printing and inside the same try block, so an error raised while the value
      // prints is reported like one from the script itself.
      tls->current_result = result.get();
      CharStream* out = tls->current_stdout;
      result->sprin1(out);
      out->puts(L"\n");
    } catch (const MAXScriptException& e) {
      print_error(describe(e));
    }
    // Cleared after an error too, otherwise the failed text would be put in front of the next line
    // and run again.
    pending.clear();
    script::collect_heap();
  }
  // Input that ends in the middle of an expression is still run, so that its error is printed
  // instead of the text vanishing. A result is not printed here.
  if (!pending.empty()) {
    try {
      script::run_text(pending);
    } catch (const MAXScriptException& e) {
      print_error(describe(e));
    }
  }
}

// The installed tree's module folder when this program sits in one, else the build tree's.
std::filesystem::path plugins_folder() {
  char path[platform::kModulePathCapacity];
  std::size_t length = platform::executable_path(path, sizeof path);
  // The char8_t copy makes the path constructor read the bytes as UTF-8, whatever narrow encoding
  // the platform has.
  const std::u8string utf8(path, path + length);
  const std::filesystem::path bin = std::filesystem::path(utf8).parent_path();
  std::error_code error;
  const std::filesystem::path installed = bin / "../lib/brimvault/plugins";
  // The overload with an error code answers false for a missing or unreadable folder instead of
  // throwing, which leads to the build tree's path. That path is not checked here, since
  // modules_in_folder gives an empty list for a folder that does not exist.
  if (std::filesystem::is_directory(installed, error)) return installed;
  return bin / "../plugins";
}

int run(int argc, char** argv) {
  CLI::App cli{"brimvault-host: the stand-in 3ds Max 2024 that loads the Brimvault module."};
  cli.footer(kEnvironmentHelp);
  cli.set_version_flag("--version", "brimvault-host " BRIMVAULT_VERSION);
  std::vector<std::string> plugins;
  std::vector<std::string> scripts;
  std::vector<std::string> evals;
  std::string scene;
  bool list_plugins = false;
  bool listener = false;
  // Each --plugin takes exactly one value. A vector option would by default also swallow the plain
  // words that follow it.
  cli.add_option("--plugin", plugins, "Also load this module (repeatable, in order)")
      ->type_name("FILE")
      ->allow_extra_args(false);
  cli.add_flag("--list-plugins", list_plugins,
               "Show each loaded module with its description (LibDescription)");
  cli.add_option("--scene", scene, "Load this scene file before running anything")
      ->type_name("FILE");
  auto* script_option = cli.add_option("--script", scripts, "Run this script file (repeatable)")
                            ->type_name("FILE")
                            ->allow_extra_args(false);
  // 3ds Max's own form of a start-up script, so that one worker command line serves both.
  std::vector<std::string> utilities;
  // The pairs are stored flat: two uses of -U give four entries, with the utility names at indexes
  // 0 and 2 and the files at 1 and 3.
  auto* utility_option =
      cli.add_option("-U,-u", utilities,
                     "Run a start-up script as 3ds Max does: -U MAXScript FILE (repeatable; in "
                     "command-line order with --script and --eval)")
          ->type_name("MAXScript FILE")
          ->expected(2)
          ->allow_extra_args(false);
  auto* eval_option = cli.add_option("--eval", evals,
                                     "Run this script text (repeatable; with --script, in "
                                     "command-line order)")
                          ->type_name("TEXT")
                          ->allow_extra_args(false);
  cli.add_flag("--listener", listener,
               "Read script lines from standard input and print each result (the default when "
               "nothing else is to be run)");
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> arguments = platform::command_line_arguments(argc, argv);
    // Unlike the argc and argv form, the vector form of parse expects no program name in front.
    if (!arguments.empty()) arguments.erase(arguments.begin());
    std::reverse(arguments.begin(), arguments.end());
    cli.parse(arguments);
  } catch (const CLI::ParseError& e) {
    // Help and version requests arrive here as well. CLI11 throws for them too, and exit prints
    // their text and returns 0.
    return cli.exit(e);
  }

  // Has to come before modules and scripts run; run_listener later takes its output stream from
  // these thread locals.
  init_thread_locals();
  // Destroyed last, after the modules have been unloaded.
  struct RenderThreadsStop {
    ~RenderThreadsStop() { stop_render_threads(); }
  } render_threads_stop;
  // Its destructor unloads the modules on each return below, the early ones with status 1
  // included.
  PluginLoader loader;
  std::vector<std::wstring> paths = modules_in_folder(plugins_folder());
  for (const std::string& p : plugins) paths.push_back(widen(p));
  for (const std::wstring& path : paths) {
    std::wstring refusal = loader.load(path);
    // A refused module is only reported; the remaining modules still load and the run goes on.
    if (!refusal.empty()) print_error(L"brimvault-host: " + refusal + L"\n");
  }
  if (list_plugins) {
    for (const LoadedModule& m : loader.modules()) {
      std::printf("%s: %s\n", narrow(m.path).c_str(), narrow(m.description).c_str());
    }
    std::fflush(stdout);
  }
  // A scene that fails to load ends the program before any script runs, unlike a refused module.
  if (!scene.empty() && !GetCOREInterface8()->LoadFromFile(widen(scene).c_str())) {
    print_error(L"brimvault-host: cannot load the scene " + widen(scene) + L"\n");
    return 1;
  }

  // --script, -U and --eval run in the order they were given.
  std::size_t next_script = 0;
  std::size_t next_utility = 0;
  std::size_t next_eval = 0;
  bool ran = false;
  // The parse order tells which option came next but not its value, so a counter per option picks
  // it. For --script a --eval x --script b the loop takes scripts[0], evals[0] and scripts[1].
  for (CLI::Option* option : cli.parse_order()) {
    const bool is_utility = option == utility_option;
    const bool is_file = option == script_option || is_utility;
    if (!is_file && option != eval_option) continue;
    // CLI11 lists -U once for each of its two values: the utility's name, then the file.
    if (is_utility && next_utility++ % 2 == 0) {
      // The counter moves on both visits of a pair. On the first it goes from 0 to 1 and the name
      // is at index 0; on the second it goes from 1 to 2 and the file is at index 1. Hence the
      // minus one here and below.
      const std::string& utility = utilities[next_utility - 1];
      if (!equal_ignoring_ascii_case(widen(utility), L"MAXScript")) {
        print_error(L"brimvault-host: -U names the utility " + widen(utility) +
                    L"; this host runs only MAXScript\n");
        return 1;
      }
      continue;
    }
    const std::string& argument = is_utility ? utilities[next_utility - 1]
                                  : is_file  ? scripts[next_script++]
                                             : evals[next_eval++];
    ran = true;
    if (!run_action(is_file, widen(argument))) return 1;
  }
  // With --listener this also follows the scripts, provided none failed. A scene alone still
  // starts the listener, while --list-plugins alone does not.
  if (listener || (!ran && !list_plugins)) run_listener();
  return 0;
}

}  // namespace
}  // namespace brimvault::host::app

int main(int argc, char** argv) {
  return brimvault::host::app::run(argc, argv);
}
