// brimvault-host as a program: script output and errors, the listener, and the plug-in
// loader's order, refusal and reverse unload with modules built for the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixtures/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// The starting status of -1 differs from the 0 and 1 that the tests expect.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps a word in single quotes for the shell. A quote inside it has to close the string, add an
// escaped quote and open it again, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A file that is missing or empty gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostProgram : public ::testing::Test {
 protected:
  // Runs the host through the shell inside the test's own folder, with TMP pointing there too, so
  // relative names and temporary files stay within it. Input and both output streams go through
  // files in that folder, which each run overwrites.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    // The unnamed stream closes at the end of this statement, so the input is on disk before the
    // host starts. Without input the file is empty and the host meets the end of input at once.
    std::ofstream(dir_ / "in") << input;
    std::string command = "cd " + quote(dir_.string()) + " && TMP=" + quote(dir_.string()) + " " +
                          quote(BRIMVAULT_HOST);
    for (const std::string& a : args) command += " " + quote(a);
    command += " <" + quote((dir_ / "in").string()) + " >" + quote((dir_ / "out").string()) +
               " 2>" + quote((dir_ / "err").string());
    int raw = std::system(command.c_str());
    Outcome o;
    // The exit code has a meaning only after a normal exit.
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = read(dir_ / "out");
    o.err = read(dir_ / "err");
    return o;
  }

  const brimvault::fixtures::TempFolder temp_;
  // Initialised from temp_, so it must stay declared after it.
  const fs::path dir_ = temp_.path();
};

TEST_F(HostProgram, EvalPrintsAndAScriptErrorEndsWithItsDescription) {
  Outcome sum = run({"--eval", "print (1 + 2)"});
  EXPECT_EQ(sum.status, 0);
  EXPECT_EQ(sum.out, "3\n");

  // The first expression prints, the second fails to parse, and the third must not run: a script
  // error ends the program with status 1.
  Outcome syntax =
      run({"--eval", "print \"before\"", "--eval", "print (1 +)", "--eval", "print 9"});
  EXPECT_EQ(syntax.status, 1);
  EXPECT_EQ(syntax.out, "\"before\"\n");
  EXPECT_EQ(syntax.err,
            "-- Syntax error: at ), expected an expression\n-- In line 1: print (1 +)\n");
}

TEST_F(HostProgram, HelpNamesEveryOptionAndTheEnvironment) {
  Outcome o = run({"--help"});
  EXPECT_EQ(o.status, 0);
  // The blank after TMP keeps a longer name that merely starts with those letters from matching.
  for (const char* word : {"--plugin", "--list-plugins", "--scene", "--script", "--eval",
                           "--listener", "TMP ", "BRIMVAULT_DRIVES", "BRIMVAULT_CODEPAGE"}) {
    EXPECT_NE(o.out.find(word), std::string::npos) << word;
  }
}

TEST_F(HostProgram, ScriptsAndEvalsRunInCommandLineOrder) {
  std::ofstream(dir_ / "a.ms") << "format \"file %\\n\" (x = 2)\n";
  // The three pieces share the global x, so the output proves their order: 1 is printed, the file
  // sets 2, and the last expression prints 2 * 10.
  Outcome o = run({"--eval", "x = 1; print x", "--script", (dir_ / "a.ms").string(), "--eval",
                   "print (x * 10)"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "1\nfile 2\n20\n");
}

TEST_F(HostProgram, StartupScriptsRunIn3dsMaxsOwnFormToo) {
  std::ofstream(dir_ / "a.ms") << "format \"file %\\n\" (x = 2)\n";
  // The switch and the utility name are taken in either case. Any utility other than MAXScript
  // ends the host with status 1.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--eval", "x = 1; print x", "-U", "MAXScript", (dir_ / "a.ms").string(), "--eval",
        "print (x * 10)"},
       0,
       "1\nfile 2\n20\n",
       ""},
      {{"-u", "maxscript", (dir_ / "a.ms").string()}, 0, "file 2\n", ""},
      {{"-U", "Flight Studio", (dir_ / "a.ms").string()},
       1,
       "",
       "brimvault-host: -U names the utility Flight Studio; this host runs only MAXScript\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[1];
    EXPECT_EQ(o.out, c.out) << c.args[1];
    EXPECT_EQ(o.err, c.err) << c.args[1];
  }
}

TEST_F(HostProgram, TheSceneLoadsBeforeScriptsRun) {
  std::ofstream(dir_ / "shot.max") << R"({"brimvaultScene": 1, "render": {"width": 320}})";
  Outcome loaded = run({"--scene", (dir_ / "shot.max").string(), "--eval",
                        "format \"% %\\n\" maxFileName renderWidth"});
  EXPECT_EQ(loaded.status, 0);
  EXPECT_EQ(loaded.out, "shot.max 320\n");

  std::string missing = (dir_ / "none.max").string();
  // A scene that cannot be loaded stops the host before the expression runs, hence the empty
  // output.
  Outcome refused = run({"--scene", missing, "--eval", "print 1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "brimvault-host: cannot load the scene " + missing + "\n");
}

TEST_F(HostProgram, ListenerRunsEachCompleteInputAndGoesOnAfterErrors) {
  Outcome o = run({}, "x = 4\n(\n  x * 2\n)\nundefined + 1\n\"done\"\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "4\n8\n\"done\"\n");
  EXPECT_EQ(o.err,
            "-- Runtime error: No \"+\" function for undefined\n-- In line 1: undefined + 1\n");
}

TEST_F(HostProgram, LoadsInOrderRefusesAWrongVersionAndUnloadsInReverse) {
  Outcome o = run({"--plugin", MODULE_A, "--plugin", MODULE_OLD, "--plugin", MODULE_B,
                   "--list-plugins", "--eval", "print \"run\""});
  EXPECT_EQ(o.status, 0);
  // Modules of the plugins folder load first and may add lines of their own.
  const std::string expected[] = {
      "construct module_a\ninit module_a\n",
      "construct module_old\nunload module_old\n",
      "construct module_b\ninit module_b\n",
      std::string(MODULE_A) + ": Loader test module module_a\n",
      std::string(MODULE_B) + ": Loader test module module_b\n",
      "\"run\"\nunload module_b\nunload module_a\n",
  };
  // Each search starts where the last match ended, so the parts must appear in this order while
  // other lines may stand between them. The refused module is constructed and unloaded without an
  // init, and before module_b is loaded.
  std::size_t at = 0;
  for (const std::string& part : expected) {
    std::size_t found = o.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in\n" << o.out;
    at = found + part.size();
  }
  EXPECT_NE(o.err.find("brimvault-host: refused module " + std::string(MODULE_OLD) +
                       ": LibVersion is 0x65903000, this host needs 0x65904000\n"),
            std::string::npos)
      << o.err;
}

TEST_F(HostProgram, AMissingModuleIsReportedByNameAndTheHostGoesOn) {
  std::string missing = (dir_ / "nothing.so").string();
  Outcome o = run({"--plugin", missing, "--eval", "print 1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "1\n");
  EXPECT_NE(o.err.find("cannot load module " + missing + " (error 126)"), std::string::npos)
      << o.err;
}

TEST_F(HostProgram, AModuleNamedWithoutAFolderIsTheFileInTheCurrentFolder) {
  // The copy puts the module in the folder the host runs in. The system loader searches its
  // library paths for a name without a slash, so the host has to resolve such a name itself.
  fs::copy_file(MODULE_A, dir_ / "module_a.so");
  Outcome o = run({"--plugin", "module_a.so", "--eval", "print (ModuleA.Add 1 2)"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("init module_a\n3\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "");
}

TEST_F(HostProgram, APublishedInterfaceIsCheckedAndConvertedByItsDescriptor) {
  // Names are matched without regard to case and arguments are converted to the published types:
  // 3.9 is cut to 3, so the sum is 5, and the integer 1 reaches Ratio as a float. ModuleB is not
  // loaded here, so its name is just undefined.
  const std::pair<const char*, const char*> cases[] = {
      {"print (ModuleA.Greet \"farm\")", "\"Hello, farm\"\n"},
      {"print (moduleA.add 2 3.9)", "5\n"},
      {"print (ModuleA.Ratio 1)", "true\n"},
      {"print ModuleA.Name", "\"ModuleA\"\n"},
      {"print (try (ModuleA.Fail \"no\") catch (getCurrentException()))",
       "\"Runtime error: no\"\n"},
      {"ModuleA.Add 2 \"x\"", "-- Unable to convert: \"x\" to type: Integer\n"},
      {"ModuleA.Add 2", "-- Argument count error: Add wanted 2, got 1\n"},
      {"ModuleA.Fail \"host exception text\"", "-- Runtime error: host exception text\n"},
      {"ModuleA.Refuse()", "-- Runtime error: refused by the module\n"},
      {"ModuleB.Name", "-- Runtime error: Unknown property: \"Name\" in undefined\n"},
  };
  for (auto [script, expected] : cases) {
    Outcome o = run({"--plugin", MODULE_A, "--eval", script});
    // On success the script's output begins after the init line, whose text is 14 characters long
    // with its line end. On failure only the first line of the error output is compared, which
    // leaves out the line that quotes the script.
    std::string shown = o.status == 0 ? o.out.substr(o.out.find("init module_a\n") + 14)
                                      : o.err.substr(0, o.err.find('\n') + 1);
    // The module reports its unload on the same stream, so that line is cut off before comparing.
    std::size_t unload = shown.find("unload module_a\n");
    if (unload != std::string::npos) shown.erase(unload);
    EXPECT_EQ(shown, expected) << script;
  }
}

}  // namespace
