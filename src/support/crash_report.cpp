// The crash report runs inside a fault filter, on the faulting thread's signal stack: it uses
// only fixed buffers and the platform's non-faulting reads, never the heap.

#include "support/crash_report.h"

#include <cstring>

#include "platform/codepage.h"
#include "platform/process.h"

namespace brimvault {

namespace {

// Bounds the stack walk, so a chain of frame pointers that loops back on itself still ends.
constexpr int kMaxFrames = 20;
constexpr const char* kUnknownName = "Unknown SEH Exception Code";
constexpr const char* kNarrowFailed = "<error:to_string>";

struct NamedCode {
  std::uint32_t code;
  const char* name;
};

// The table both names a fault and decides whether it is trapped: adding a row also makes
// crash_report_filter handle that code instead of passing it on.
constexpr NamedCode kTrapped[] = {
    {platform::kExceptionDatatypeMisalignment, "Datatype Misalignment"},
    {platform::kExceptionAccessViolation, "Access Violation"},
    {platform::kExceptionInPageError, "In Page Error"},
    {platform::kExceptionIllegalInstruction, "Illegal Instruction"},
    {platform::kExceptionArrayBoundsExceeded, "Array Bounds Exceeded"},
    {platform::kExceptionFltDenormalOperand, "Float Denormal Operand"},
    {platform::kExceptionFltDivideByZero, "Float Divide By Zero"},
    {platform::kExceptionFltInexactResult, "Float Inexact Result"},
    {platform::kExceptionFltInvalidOperation, "Float Invalid Operation"},
    {platform::kExceptionFltOverflow, "Float Overflow"},
    {platform::kExceptionFltStackCheck, "Float Stack Check"},
    {platform::kExceptionIntDivideByZero, "Integer Divide By Zero"},
    {platform::kExceptionIntOverflow, "Integer Overflow"},
    {platform::kExceptionPrivInstruction, "Privileged Instruction"},
    {platform::kExceptionStackOverflow, "Stack Overflow"},
};

const NamedCode* find_trapped(std::uint32_t code) {
  for (const NamedCode& entry : kTrapped) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// Narrows a native (UTF-8) path to the active code page, cut to kReportPathLength
// characters, into `out`; "<error:to_string>" when a conversion fails.
void narrow_path(const char* path, char* out, std::size_t capacity) {
  // Set first, so that an empty path yields an empty string and not the error text.
  out[0] = '\0';
  if (path[0] == '\0') return;
  wchar_t wide[platform::kModulePathCapacity];
  const int length = platform::multibyte_to_wide(platform::kCodePageUtf8, 0, path,
                                                 static_cast<int>(std::strlen(path)), wide,
                                                 platform::kModulePathCapacity);
  // The cut is made in wide characters, before narrowing, so it cannot land inside a multi-byte
  // character of the code page.
  const int cut =
      length > static_cast<int>(kReportPathLength) ? static_cast<int>(kReportPathLength) : length;
  const int narrowed =
      length > 0 ? platform::wide_to_multibyte(platform::kCodePageAnsi, 0, wide, cut, out,
                                               static_cast<int>(capacity - 1), nullptr, nullptr)
                 : 0;
  // A failed first conversion also arrives here as 0, so one test covers both. The path length was
  // passed without its NUL, which is why the terminator is set by hand below; capacity - 1 has
  // kept a byte for it.
  if (narrowed == 0) {
    std::strcpy(out, kNarrowFailed);
    return;
  }
  out[narrowed] = '\0';
}

// Probes a single byte through read_memory, which reports a short count where a direct access
// would fault again inside the filter.
bool readable(std::uintptr_t address) {
  unsigned char probe;
  return platform::read_memory(reinterpret_cast<const void*>(address), &probe, 1) == 1;
}

// The module holding `address`, with its native path for opening the file.
bool locate(const void* address, platform::ModuleEntry& entry, ModuleOfAddress& module) {
  if (!platform::find_module_containing(address, entry)) return false;
  module.base = entry.base;
  narrow_path(entry.path, module.path, sizeof module.path);
  return true;
}

}  // namespace

void CrashReportBuffer::clear() {
  length_ = 0;
  text_[0] = '\0';
}

// Text that does not fit is cut without notice: with 3 bytes of room, "Module" adds "Mod". length_
// never passes capacity - 1, so room cannot wrap below zero and the NUL has a place.
void CrashReportBuffer::append(std::string_view text) {
  const std::size_t room = kCrashReportCapacity - 1 - length_;
  const std::size_t n = text.size() < room ? text.size() : room;
  std::memcpy(text_ + length_, text.data(), n);
  length_ += n;
  text_[length_] = '\0';
}

// Digits come out lowest first and are then reversed: 0x1A3 is collected as 3, A, 1. The do loop
// runs once even for zero, giving "0", and 16 places hold any 64-bit value.
void CrashReportBuffer::append_hex(std::uint64_t value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  char text[16];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  append({text, static_cast<std::size_t>(n)});
}

// Writes the low 32 bits at fixed width: 0x1A3 becomes 000001A3, and 0x7FF612345678 becomes
// 12345678.
void CrashReportBuffer::append_hex8(std::uint64_t value) {
  const auto low = static_cast<std::uint32_t>(value);
  char text[8];
  for (int i = 7, shift = 0; i >= 0; --i, shift += 4)
    text[i] = "0123456789ABCDEF"[(low >> shift) & 0xF];
  append({text, sizeof text});
}

// Returns a pointer to a string literal, so the caller owns nothing and the name stays valid.
const char* exception_name(std::uint32_t code) {
  const NamedCode* entry = find_trapped(code);
  return entry != nullptr ? entry->name : kUnknownName;
}

bool is_trapped_exception(std::uint32_t code) {
  return find_trapped(code) != nullptr;
}

bool find_module_of_address(const void* address, ModuleOfAddress& module) {
  platform::ModuleEntry entry;
  return locate(address, entry, module);
}

// Relies on functions keeping a frame pointer; code built without one breaks the chain and ends or
// misleads the walk. Whatever was appended before a stop remains in the report.
void append_call_stack(const platform::ExceptionPointers& pointers, CrashReportBuffer& report) {
  // The first record is made up from the fault; the later ones are {saved frame pointer,
  // return address} pairs that each frame pointer points to.
  std::uintptr_t frame_pointer = pointers.context->frame_pointer;
  auto return_address = reinterpret_cast<std::uintptr_t>(pointers.record->address);
  std::uintptr_t record_address = 0;
  for (int frame = 0; frame < kMaxFrames; ++frame) {
    if (frame > 0) {
      std::uintptr_t record[2];
      // A record that cannot be read in full ends the walk, which is the usual end of a chain.
      if (platform::read_memory(reinterpret_cast<const void*>(frame_pointer), record,
                                sizeof record) != sizeof record) {
        return;
      }
      // Kept apart from frame_pointer, which moves on to the caller's record in the next line,
      // because the words printed below are read relative to this one.
      record_address = frame_pointer;
      frame_pointer = record[0];
      return_address = record[1];
    }
    if (!readable(return_address)) return;
    ModuleOfAddress module;
    report.append("\n");
    // An address outside the known modules is printed bare, and the walk goes on, since the frame
    // pointers may still lead back into a module.
    if (!find_module_of_address(reinterpret_cast<const void*>(return_address), module)) {
      report.append_hex8(return_address);
      continue;
    }
    report.append_hex8(module.base);
    report.append("  ");
    report.append(module.path);
    report.append("\n  +");
    // The offset does not depend on where the module was loaded, so it can be compared between
    // runs: address 10001234 in a module based at 10000000 gives +00001234.
    report.append_hex8(return_address - module.base);
    // Frame 0 comes from the fault itself and has no stack record; record_address is still 0, so
    // there are no words to read.
    if (frame == 0) {
      report.append("  Exception Offset");
      continue;
    }
    // The five 32-bit words at byte offsets 16 to 32 from the frame pointer.
    std::uint32_t words[9];
    if (platform::read_memory(reinterpret_cast<const void*>(record_address), words, sizeof words) !=
        sizeof words) {
      continue;
    }
    report.append("  (");
    // With 8-byte pointers, words 0 to 3 are the saved frame pointer and return address already
    // used, so printing starts after them.
    for (int i = 4; i < 9; ++i) {
      if (i > 4) report.append(", ");
      report.append_hex(words[i]);
    }
    report.append(")");
  }
}

// The buffer cuts at its end, so the order decides what a full report loses: the outermost stack
// frames go first, while process, module and fault code stand near the top.
void build_crash_report(const platform::ExceptionPointers& pointers, CrashReportBuffer& report) {
  report.clear();
  char path[platform::kModulePathCapacity];
  if (platform::executable_path(path, sizeof path) == 0) path[0] = '\0';
  // The path is cut by characters, not bytes, so there is room for four bytes per character and
  // the NUL.
  char process[4 * kReportPathLength + 1];
  narrow_path(path, process, sizeof process);
  report.append("Process:  ");
  report.append(process);

  const platform::ExceptionRecord& record = *pointers.record;
  platform::ModuleEntry entry;
  ModuleOfAddress module;
  // locate is used instead of find_module_of_address because the date lookup needs the uncut
  // native path in entry, not the shortened one in module.
  if (locate(record.address, entry, module)) {
    report.append("\nModule:  ");
    report.append(module.path);
    platform::LocalDate date;
    if (platform::file_last_write_date(entry.path, date)) {
      // Built digit by digit, without a formatting call, as month/day/year with leading zeros:
      // month 3 gives 0 and 3. Ten characters and the NUL fill the 11 bytes.
      char text[11] = {static_cast<char>('0' + date.month / 10),
                       static_cast<char>('0' + date.month % 10),
                       '/',
                       static_cast<char>('0' + date.day / 10),
                       static_cast<char>('0' + date.day % 10),
                       '/',
                       static_cast<char>('0' + date.year / 1000 % 10),
                       static_cast<char>('0' + date.year / 100 % 10),
                       static_cast<char>('0' + date.year / 10 % 10),
                       static_cast<char>('0' + date.year % 10),
                       '\0'};
      report.append("\nDate Modified:  ");
      report.append(text);
    }
  } else {
    report.append("\nException Addr:  ");
    report.append_hex8(reinterpret_cast<std::uintptr_t>(record.address));
  }

  report.append("\nException Code:  ");
  report.append_hex8(record.code);
  // For this fault the first information word tells a read (0) from a write, and the second holds
  // the address that was accessed.
  if (record.code == platform::kExceptionAccessViolation) {
    report.append(record.information[0] != 0 ? "\nWrite" : "\nRead");
    report.append(" Address:  ");
    report.append_hex8(record.information[1]);
  }

  // Only the bytes that can be read; an unreadable address leaves the line bare.
  report.append("\nInstruction: ");
  unsigned char bytes[16];
  // Fewer than 16 bytes may come back, for example near the end of a mapped range, so the loop
  // runs to n and not to the array size.
  const std::size_t n = platform::read_memory(record.address, bytes, sizeof bytes);
  for (std::size_t i = 0; i < n; ++i) {
    const char text[3] = {' ', "0123456789ABCDEF"[bytes[i] >> 4],
                          "0123456789ABCDEF"[bytes[i] & 0xF]};
    // text has no NUL, so its size is passed along; byte 0x8B is appended as " 8B".
    report.append({text, sizeof text});
  }

  report.append("\nCall Stack:");
  append_call_stack(pointers, report);
}

platform::FilterResult crash_report_filter(void* context, std::uint32_t code,
                                           const platform::ExceptionPointers& pointers) {
  // context is the CrashFilterState that guarded_call_with_crash_report passed in; it lives in
  // that function's frame for as long as the filter can run.
  auto& state = *static_cast<CrashFilterState*>(context);
  build_crash_report(pointers, state.report);
  state.code = code;
  state.reported = true;
  // The report is already written when the code is judged, so reported can be true for an
  // exception that is then passed on.
  return is_trapped_exception(code) ? platform::FilterResult::execute_handler
                                    : platform::FilterResult::continue_search;
}

// Copies the report into the string only after the filter is done, as that copy may use the heap.
// When nothing was reported, lastCrashReport keeps its former text, so the caller must go by the
// returned result and not by the string.
CrashGuardResult guarded_call_with_crash_report(platform::FunctionRef body,
                                                std::string& lastCrashReport) {
  CrashFilterState state;
  bool finished = false;
  try {
    finished = platform::guarded_call(body, crash_report_filter, &state);
  } catch (...) {
    // Reached when an exception leaves the guarded call; the filter may have seen it first and let
    // it pass, and its report is then saved before the rethrow.
    if (state.reported) {
      // Keep the exception going even if the copy cannot be made.
      try {
        lastCrashReport.assign(state.report.text());
      } catch (...) {
      }
    }
    throw;
  }
  if (state.reported) lastCrashReport.assign(state.report.text());
  return {!finished, finished ? 0 : state.code};
}

}  // namespace brimvault
