// Runs one end-to-end case from its folder and compares the worker's transcript with the one the
// case expects; prints a unified diff when they differ.
// Usage: e2e_case_driver <case folder>. Exit status 0: same; 1: different; 2: cannot run.
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "e2e_support.h"
#include "tests/support/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using namespace brimvault;

namespace {

// Puts a mark in place of what changes from build to build and run to run: the build stamp, and
// the paths, dates, code bytes and stack of a crash report (its code and address stay).
std::string normalized(const std::string& transcript) {
  static const std::regex stamp(R"(< Brimvault [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9:]{8} R)");
  static const std::regex machine(R"((<\+ (Process|Module|Date Modified|Instruction):  ).*)");
  std::ostringstream out;
  std::istringstream lines(transcript);
  bool inStack = false;
  for (std::string line; std::getline(lines, line);) {
    const bool further = line.starts_with("<+ ");
    if (inStack && further) continue;
    inStack = false;
    if (std::regex_match(line, stamp)) {
      line = "< Brimvault [build stamp]";
    } else if (further && std::regex_match(line, machine)) {
      line = std::regex_replace(line, machine, "$1[varies]");
    } else if (line == "<+ Call Stack:") {
      line += "\n<+ [frames]";
      inStack = true;
    }
    out << line << '\n';
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: e2e_case_driver <case folder>\n";
    return 2;
  }
  const fs::path caseFolder = fs::absolute(argv[1]);
  const fs::path expectedFile = caseFolder / "expected_transcript.txt";
  if (!fs::exists(caseFolder / "commands.txt")) {
    std::cerr << "no commands.txt in " << caseFolder << '\n';
    return 2;
  }
  try {
    const fs::path tmp = fixtures::make_temp_folder("e2e-" + caseFolder.filename().string());
    const int status = e2e::execute(e2e::session_launch(e2e::case_session(caseFolder, tmp)));
    const fs::path actualFile = tmp / "actual_transcript.txt";
    const std::string actual = normalized(fixtures::read_file(tmp / "transcript.txt"));
    fixtures::write_file(actualFile, actual);
    if (fs::exists(expectedFile) && actual == fixtures::read_file(expectedFile)) {
      fs::remove_all(tmp);
      return 0;
    }
    std::cout << "The transcript differs from " << expectedFile.string() << " (worker exit status "
              << status << "):\n"
              << std::flush;
    e2e::Launch diff;
    diff.args = {"/usr/bin/diff",
                 "-u",
                 "--label",
                 "expected",
                 "--label",
                 "actual",
                 fs::exists(expectedFile) ? expectedFile.string() : "/dev/null",
                 actualFile.string()};
    e2e::execute(diff);
    std::cout << "The session's files are kept in " << tmp.string() << "; if the new transcript "
              << "is right, copy " << actualFile.string() << " to " << expectedFile.string()
              << ".\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "e2e_case_driver: " << e.what() << '\n';
    return 2;
  }
}
