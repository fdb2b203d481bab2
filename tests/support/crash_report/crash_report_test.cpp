/*
 * Raises real faults inside guarded_call_with_crash_report and checks both what the call returns
 * and the report text it leaves in the caller's string. Report tests mostly pass that text to
 * split and then compare fixed lines exactly and variable ones, such as addresses and instruction
 * bytes, by pattern. Values that differ from machine to machine, like the executable's path and a
 * module's file date, are worked out here by separate means, so the report is not checked against
 * itself. The code page test loads a renamed copy of the helper library, which puts a non-ASCII
 * character into the reported module path.
 */
#include "support/crash_report.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fault_helpers.h"
#include "platform/process.h"
#include "tests/support/fixtures/os.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault {
namespace {

// A newline at the very end adds no empty line, so a text with one and a text without one give the
// same result. Empty lines in the middle are kept: "a\n\nb" gives three entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lower-case a to f are refused on purpose, so a report that printed lower-case hex would fail its
// patterns.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// True when `text` matches `pattern`, in which 'H' stands for one upper-case hex digit and '#'
// for one or more; every other character stands for itself.
bool matches(std::string_view text, std::string_view pattern) {
  // Pattern and text must run out together, so this is a match of the whole text and not of a
  // prefix.
  if (pattern.empty()) return text.empty();
  if (text.empty()) return false;
  if (pattern[0] == '#') {
    if (!is_hex_digit(text[0])) return false;
    // '#' takes the whole run of digits and never gives any back. The pattern character after it
    // must therefore not be a hex digit: "#, #" matches "1F, 0", but "#H" can match nothing.
    std::size_t n = 1;
    while (n < text.size() && is_hex_digit(text[n])) ++n;
    return matches(text.substr(n), pattern.substr(1));
  }
  const bool ok = pattern[0] == 'H' ? is_hex_digit(text[0]) : text[0] == pattern[0];
  return ok && matches(text.substr(1), pattern.substr(1));
}

// The report's lines up to "Call Stack:", and the stack lines after it.
struct Report {
  // Includes the "Call Stack:" line itself as the last entry.
  std::vector<std::string> head;
  std::vector<std::string> stack;
};

Report split(const std::string& text) {
  Report report;
  bool in_stack = false;
  for (const std::string& line : lines_of(text)) {
    if (in_stack) {
      report.stack.push_back(line);
    } else {
      report.head.push_back(line);
      // The flag changes only after the line is stored, which keeps the marker in the head. A text
      // without the marker ends up wholly in the head, with an empty stack.
      in_stack = line == "Call Stack:";
    }
  }
  return report;
}

// Gives the file's last write time as a local date with zero-padded month and day, for example
// 03/09/2024.
std::string expected_date(const std::string& path) {
#if defined(_WIN32)
  using namespace std::chrono;
  // File times have their own clock with its own starting point, so they are moved to the system
  // clock before they can become a time_t.
  const auto written = file_clock::to_sys(std::filesystem::last_write_time(path));
  const std::time_t when =
      system_clock::to_time_t(time_point_cast<system_clock::duration>(written));
  // Copied at once, because localtime returns a pointer to storage that later calls reuse.
  const tm local = *std::localtime(&when);
#else
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  tm local{};
  localtime_r(&info.st_mtime, &local);
#endif
  // The date takes ten characters and a terminating NUL, so sixteen bytes are enough.
  char text[16];
  std::strftime(text, sizeof text, "%m/%d/%Y", &local);
  return text;
}

std::string process_path() {
  char path[platform::kModulePathCapacity];
  platform::executable_path(path, sizeof path);
  return path;
}

// Both lookups run on every row, since a code that is not trapped must still get the fallback
// name. 0xC0000093 sits between the trapped 0xC0000092 and 0xC0000094, so a test by range instead
// of by single code would fail here.
TEST(CrashReport, NamesOnlyTheTrappedCodes) {
  struct Case {
    std::uint32_t code;
    const char* name;
    bool trapped;
  };
  const Case cases[] = {
      {0x80000002, "Datatype Misalignment", true},
      {0xC0000005, "Access Violation", true},
      {0xC0000006, "In Page Error", true},
      {0xC000001D, "Illegal Instruction", true},
      {0xC000008C, "Array Bounds Exceeded", true},
      {0xC000008D, "Float Denormal Operand", true},
      {0xC000008E, "Float Divide By Zero", true},
      {0xC000008F, "Float Inexact Result", true},
      {0xC0000090, "Float Invalid Operation", true},
      {0xC0000091, "Float Overflow", true},
      {0xC0000092, "Float Stack Check", true},
      {0xC0000094, "Integer Divide By Zero", true},
      {0xC0000095, "Integer Overflow", true},
      {0xC0000096, "Privileged Instruction", true},
      {0xC00000FD, "Stack Overflow", true},
      {0xC0000093, "Unknown SEH Exception Code", false},  // float underflow
      {0xE06D7363, "Unknown SEH Exception Code", false},  // thrown C++ exception
      {0x80000003, "Unknown SEH Exception Code", false},  // breakpoint
      {0x80000001, "Unknown SEH Exception Code", false},  // guard page
      {0, "Unknown SEH Exception Code", false},
  };
  for (const Case& c : cases) {
    // The trace shows the code in decimal: 0xC0000005 appears as 3221225477.
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(exception_name(c.code), c.name);
    EXPECT_EQ(is_trapped_exception(c.code), c.trapped);
  }
}

TEST(CrashReport, NullWriteNamesTheFaultingModule) {
  std::string last = "No message";
  // The pointer itself is volatile, so the compiler must load it at the call and cannot build on
  // knowing that it is null.
  int* volatile target = nullptr;
  const CrashGuardResult result =
      guarded_call_with_crash_report([&] { fault_write_nested(target); }, last);
  ASSERT_TRUE(result.trapped);
  EXPECT_STREQ(exception_name(result.code), "Access Violation");

  const Report report = split(last);
  // A fatal check, because the lines below index entries 0 to 6.
  ASSERT_EQ(report.head.size(), 7u) << last;
  EXPECT_EQ(report.head[0], "Process:  " + process_path());
  ASSERT_EQ(report.head[1].rfind("Module:  ", 0), 0u);
  // Nine is the length of "Module:  " with its two spaces, so what remains is the bare path.
  const std::string module = report.head[1].substr(9);
  EXPECT_TRUE(is_fault_helpers(module)) << module;
  // The date is looked up from the path the report gave, which the line above has just tied to the
  // helper library.
  EXPECT_EQ(report.head[2], "Date Modified:  " + expected_date(module));
  EXPECT_EQ(report.head[3], "Exception Code:  C0000005");
  // The fault is a write through the null target, hence a write address of all zeros.
  EXPECT_EQ(report.head[4], "Write Address:  00000000");
  // Two spaces come before the first byte and one before each later one, because the label ends in
  // a space and every byte brings its own. Sixteen bytes are expected.
  std::string instruction = "Instruction: ";
  for (int i = 0; i < 16; ++i) instruction += " HH";
  EXPECT_TRUE(matches(report.head[5], instruction)) << report.head[5];
  EXPECT_EQ(report.head[6], "Call Stack:");

  // The faulting frame and its caller inside the helper library (the leaf keeps no frame of
  // its own, so the walk goes from it to the caller of its caller), then the guard's side.
  ASSERT_GE(report.stack.size(), 6u) << last;
  // Each frame takes two lines, the module at 2 * frame and the offset at 2 * frame + 1. Three
  // frames use entries 0 to 5, which is why at least six are required first. The third frame is
  // checked for its shape alone.
  for (int frame = 0; frame < 3; ++frame) {
    const std::string& module_line = report.stack[2 * frame];
    // Eight digits and two spaces make ten characters, so the module's path starts at position 10.
    ASSERT_TRUE(matches(module_line.substr(0, 10), "HHHHHHHH  ")) << module_line;
    if (frame < 2) {
      EXPECT_TRUE(is_fault_helpers(module_line.substr(10))) << module_line;
    }
    // The faulting frame is marked by words, while the frames after it list five hex values of
    // varying length.
    EXPECT_TRUE(matches(report.stack[2 * frame + 1], frame == 0 ? "  +HHHHHHHH  Exception Offset"
                                                                : "  +HHHHHHHH  (#, #, #, #, #)"))
        << report.stack[2 * frame + 1];
  }
  // Forty lines are twenty frames of two lines each, an upper limit on the walk.
  EXPECT_LE(report.stack.size(), 40u);
  // Strictly less, because one place of the capacity goes to the terminating NUL.
  EXPECT_LT(last.size(), kCrashReportCapacity);
  // Looked at in the raw text, since splitting into lines hides a final newline.
  EXPECT_NE(last.back(), '\n');
}

TEST(CrashReport, FaultReportsByKind) {
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas below can convert to because they capture
    // nothing.
    void (*raise)();
    std::uint32_t code;
    std::vector<std::string> head;  // empty: only the checks below
    std::size_t stack_lines;        // 0: any number
  };
  const Case cases[] = {
      {"integer division by zero", [] { fault_divide(1, 0); }, 0xC0000094, {}, 0},
      {"ud2", [] { fault_illegal_instruction(); }, 0xC000001D, {}, 0},
      // The frame pointer points nowhere: the fault itself is the only frame.
      {"bad frame pointer", [] { fault_with_bad_frame_pointer(); }, 0xC0000005, {}, 2},
      // Nothing can be read at address 0: no module, no bytes, no frames.
      {"call through null",
       [] { fault_call(nullptr); },
       0xC0000005,
       {"Exception Addr:  00000000", "Exception Code:  C0000005", "Write Address:  00000000",
        "Instruction: ", "Call Stack:"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so a report left by an earlier fault cannot satisfy the checks.
    std::string last;
    const CrashGuardResult result = guarded_call_with_crash_report(c.raise, last);
    EXPECT_TRUE(result.trapped);
    EXPECT_EQ(result.code, c.code);
    const Report report = split(last);
    char code[16];
    std::snprintf(code, sizeof code, "%08X", c.code);
    EXPECT_NE(
        std::find(report.head.begin(), report.head.end(), std::string("Exception Code:  ") + code),
        report.head.end())
        << last;
    const bool has_address_line =
        std::any_of(report.head.begin(), report.head.end(), [](const std::string& line) {
          return line.rfind("Read Address:  ", 0) == 0 || line.rfind("Write Address:  ", 0) == 0;
        });
    // The address line must be there for an access violation and absent otherwise: present for the
    // bad frame pointer and the null call, missing for the division and ud2.
    EXPECT_EQ(has_address_line, c.code == 0xC0000005);
    if (!c.head.empty()) {
      // The listed head omits the first line, which names the running process. For the null call,
      // five listed lines therefore mean six in the report, and the comparison starts at the
      // second.
      ASSERT_EQ(report.head.size(), c.head.size() + 1) << last;
      EXPECT_EQ(std::vector<std::string>(report.head.begin() + 1, report.head.end()), c.head);
      EXPECT_TRUE(report.stack.empty()) << last;
    }
    if (c.stack_lines != 0) {
      // Two lines are one frame. The check is fatal because the next line reads the second entry.
      ASSERT_EQ(report.stack.size(), c.stack_lines) << last;
      EXPECT_TRUE(report.stack[1].ends_with("  Exception Offset"));
    }
  }
}

// Code 0xE06D7363 is reported but not trapped, so the exception must travel through the guard with
// its type and text intact. If the guard swallowed it, `caught` would stay false.
TEST(CrashReport, ThrownExceptionPassesButLeavesItsReport) {
  std::string last = "No message";
  bool caught = false;
  try {
    guarded_call_with_crash_report([] { fault_throw("from the host"); }, last);
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "from the host";
  }
  EXPECT_TRUE(caught);
  const Report report = split(last);
  EXPECT_NE(std::find(report.head.begin(), report.head.end(), "Exception Code:  E06D7363"),
            report.head.end())
      << last;
  EXPECT_GE(report.stack.size(), 2u) << last;

  // A call that finishes leaves the last report alone.
  const CrashGuardResult quiet = guarded_call_with_crash_report([] {}, last);
  EXPECT_FALSE(quiet.trapped);
  EXPECT_NE(last.find("E06D7363"), std::string::npos);
}

// The inner guard ends the fault, so the outer callable returns normally. The outer string must
// then still hold its starting text, which shows that no report was written to it.
TEST(CrashReport, NestedGuardsTrapAtTheInnermost) {
  std::string outer_report = "No message";
  std::string inner_report = "No message";
  CrashGuardResult inner;
  const CrashGuardResult outer = guarded_call_with_crash_report(
      [&] { inner = guarded_call_with_crash_report([] { fault_divide(7, 0); }, inner_report); },
      outer_report);
  EXPECT_FALSE(outer.trapped);
  EXPECT_TRUE(inner.trapped);
  EXPECT_EQ(inner.code, 0xC0000094u);
  EXPECT_EQ(outer_report, "No message");
  EXPECT_NE(inner_report.find("Exception Code:  C0000094"), std::string::npos);
}

#if defined(_WIN32)
TEST(CrashReport, ModulePathIsNarrowedToTheActiveCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "the check below spells the name in code page 1252";
  // A copy of the helper library under a name that 1252 spells in single bytes.
  const auto folder = fixtures::make_temp_folder("crash_report_test");
  // The accented letter is the single byte E9 in code page 1252 but two bytes in UTF-8, so the
  // wrong code page would show in the path.
  const auto copy = folder / L"h\u00E9lpers.dll";
  wchar_t helpers[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(GetModuleHandleW(L"libfault_helpers.dll"), helpers, MAX_PATH), 0u);
  std::filesystem::copy_file(helpers, copy);
  const HMODULE library = LoadLibraryW(copy.c_str());
  ASSERT_NE(library, nullptr);
  // The cast goes through void* because a direct one between unlike function pointer types draws
  // compiler warnings.
  auto* write = reinterpret_cast<void (*)(int*)>(
      reinterpret_cast<void*>(GetProcAddress(library, "fault_write")));
  ASSERT_NE(write, nullptr);

  std::string last;
  const CrashGuardResult result = guarded_call_with_crash_report([&] { write(nullptr); }, last);
  EXPECT_TRUE(result.trapped);
  // Leaves room for two bytes per wide character, though 1252 needs one. The length of -1 below
  // makes the conversion include the terminating NUL.
  char narrowed[MAX_PATH * 2] = {};
  WideCharToMultiByte(1252, 0, copy.c_str(), -1, narrowed, sizeof narrowed, nullptr, nullptr);
  // The newlines on both sides make this a match of the whole line, not of a path that merely
  // starts the same way.
  EXPECT_NE(last.find(std::string("\nModule:  ") + narrowed + "\n"), std::string::npos) << last;

  ModuleOfAddress module;
  ASSERT_TRUE(find_module_of_address(reinterpret_cast<const void*>(write), module));
  EXPECT_STREQ(module.path, narrowed);
  // The library is released only after its address has been looked up, and before the folder is
  // removed, because Windows does not delete the file of a loaded library.
  FreeLibrary(library);
  std::filesystem::remove_all(folder);
}
#else
TEST(CrashReport, ModulePathIsNarrowedToTheActiveCodePage) {
  // A copy of the helper library under a name that 1252 spells in single bytes.
  const fixtures::TempFolder temp;
  const std::filesystem::path& folder = temp.path();
  const auto copy = folder / "h\xC3\xA9lpers.so";  // "hélpers.so" in UTF-8
  std::filesystem::copy_file(FAULT_HELPERS_PATH, copy,
                             std::filesystem::copy_options::overwrite_existing);
  void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto* write = reinterpret_cast<void (*)(int*)>(dlsym(library, "fault_write"));
  ASSERT_NE(write, nullptr);

  // The variable is set only around the guarded call. The report is thus made under 1252, while
  // the lookup further down runs without it and must give the UTF-8 path.
  setenv("BRIMVAULT_CODEPAGE", "1252", 1);
  std::string last;
  const CrashGuardResult result = guarded_call_with_crash_report([&] { write(nullptr); }, last);
  unsetenv("BRIMVAULT_CODEPAGE");
  EXPECT_TRUE(result.trapped);
  // POSIX paths are plain bytes, so the lone E9 passes through `string()` unchanged.
  const std::string narrowed = (folder / "h\xE9lpers.so").string();
  EXPECT_NE(last.find("\nModule:  " + narrowed + "\n"), std::string::npos) << last;

  ModuleOfAddress module;
  ASSERT_TRUE(find_module_of_address(reinterpret_cast<const void*>(write), module));
  EXPECT_STREQ(module.path, copy.c_str());  // the active code page is UTF-8 again
  // Comes last because the lookup above needs the library to be still loaded.
  dlclose(library);
}
#endif

TEST(CrashReport, BufferCutsAtItsCapacity) {
  CrashReportBuffer buffer;
  // One hundred characters too many: the text is cut without an error, and one place stays
  // reserved for the NUL.
  buffer.append(std::string(kCrashReportCapacity + 100, 'x'));
  EXPECT_EQ(buffer.text().size(), kCrashReportCapacity - 1);
  buffer.clear();
  // Keeps the low 32 bits and pads them to eight digits, so 0x1234000000ABCDEF becomes 00ABCDEF.
  // append_hex adds no padding and writes zero as a single 0.
  buffer.append_hex8(0x1234'0000'00AB'CDEFull);
  buffer.append(" ");
  buffer.append_hex(0x1F);
  buffer.append(" ");
  buffer.append_hex(0);
  EXPECT_EQ(buffer.text(), "00ABCDEF 1F 0");
}

}  // namespace
}  // namespace brimvault
