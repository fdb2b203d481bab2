// Names of trapped exceptions, the crash report (process, module, instruction, call stack) and the
// filter every guard uses. The report is built in a fixed buffer inside the fault filter, where
// nothing may allocate.
// Errors: reporting never fails: missing facts only leave lines out; the guard passes on whatever
// its body throws.
//
// Every guard of the module runs its body through guarded_call_with_crash_report (the job layer's
// guarded host calls and the session's guard):
//
//   const CrashGuardResult result =
//       guarded_call_with_crash_report([&] { ... }, state.lastCrashReport);
//   if (result.trapped) guard_text = "Trapped SEH Exception in X(): " +
//   exception_name(result.code);
//
// Every exception that reaches the filter leaves its report in state.lastCrashReport (for a
// trapped fault once the guard has resumed, for a thrown exception before it goes on), and only
// the codes of the table are trapped. Frames between a trapped fault and its guard are abandoned
// without running their destructors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fault.h"

namespace brimvault {

/// Room for one crash report while it is built.
inline constexpr std::size_t kCrashReportCapacity = 8000;
/// Longest module or process path in a report, in characters.
inline constexpr std::size_t kReportPathLength = 259;

/// A crash report under construction: narrow text, always NUL-terminated, silently cut at
/// the capacity.
class CrashReportBuffer {
 public:
  /// Empties the buffer.
  void clear();
  /// Appends `text`, as much as fits.
  void append(std::string_view text);
  /// Appends `value`'s low 32 bits as at least eight upper-case hex digits.
  void append_hex8(std::uint64_t value);
  /// Appends `value` as upper-case hex without padding.
  void append_hex(std::uint64_t value);
  /// The text so far.
  std::string_view text() const { return {text_, length_}; }

 private:
  char text_[kCrashReportCapacity] = {};
  std::size_t length_ = 0;
};

/// The name of an exception code in guard texts; "Unknown SEH Exception Code" for codes that
/// are not trapped.
const char* exception_name(std::uint32_t code);

/// True for the fifteen codes a guard traps.
bool is_trapped_exception(std::uint32_t code);

/// A module found by address: its base and its path narrowed to the active code page.
struct ModuleOfAddress {
  std::uintptr_t base = 0;
  char path[4 * kReportPathLength + 1] =
      {};  ///< NUL-terminated; "<error:to_string>" if unconvertible
};

/// Finds the first loaded module whose span holds `address`; false when none does.
bool find_module_of_address(const void* address, ModuleOfAddress& module);

/// Appends "\n"-led stack lines of the frame-pointer walk from the faulting context, at most
/// 20 frames, stopping at the first unreadable frame record or return address.
void append_call_stack(const platform::ExceptionPointers& pointers, CrashReportBuffer& report);

/// Replaces `report`'s text with the crash report of the exception.
void build_crash_report(const platform::ExceptionPointers& pointers, CrashReportBuffer& report);

/// Where the crash filter leaves its work: the report and the code it saw last.
struct CrashFilterState {
  CrashReportBuffer report;
  std::uint32_t code = 0;
  bool reported = false;  ///< the filter has run at least once
};

/// A platform::Filter whose `context` is a CrashFilterState: builds the report of every
/// exception it sees, then traps exactly the codes of the table.
platform::FilterResult crash_report_filter(void* context, std::uint32_t code,
                                           const platform::ExceptionPointers& pointers);

/// How a call under guarded_call_with_crash_report ended.
struct CrashGuardResult {
  bool trapped = false;    ///< a fault was trapped; the body did not finish
  std::uint32_t code = 0;  ///< the trapped exception's code
};

/// Runs `body` under a guard filtered by crash_report_filter. Whenever the filter ran, its last
/// report replaces `lastCrashReport`: after a trapped fault, and before a thrown exception,
/// which the filter never traps, leaves unchanged.
CrashGuardResult guarded_call_with_crash_report(platform::FunctionRef body,
                                                std::string& lastCrashReport);

}  // namespace brimvault
