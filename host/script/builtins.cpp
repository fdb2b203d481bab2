// The built-in functions of the script subset: output, files, time, the error being caught,
// and the test hooks that raise real native faults.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "callable.h"
#include "engine.h"
#include "host/sdk/maxscript/exceptions.h"
#include "host/sdk/maxscript/thread_locals.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "printing.h"

namespace brimvault::host::script {

std::wstring current_exception_text();

namespace {

// Checks the class before the cast, which does no check of its own. The result is a reference, so
// the value must stay alive while the text is used; the callers' args see to that.
const std::wstring& text_argument(Value* v) {
  if (!v->is_kind_of(&String_class)) throw ConversionError(v, String_class.name());
  return static_cast<String*>(v)->text();
}

ValuePtr print(std::vector<ValuePtr>& args) {
  check_arg_count(L"print", args, 1);
  CharStream* out = current_output();
  args[0]->sprin1(out);
  out->puts(L"\n");
  // Hands back its argument, so a print can wrap an expression without changing its value.
  return args[0];
}

ValuePtr format(std::vector<ValuePtr>& args) {
  if (args.empty()) throw ArgCountError(L"format", 1, 0);
  const std::wstring& pattern = text_argument(args[0].get());
  // The whole line is built before anything is written, so a call with too many or too few
  // arguments prints nothing.
  std::wstring text;
  std::size_t next = 1;
  for (wchar_t c : pattern) {
    if (c != L'%') {
      text += c;
      continue;
    }
    if (next >= args.size()) {
      throw RuntimeError(L"format: the format string has more % than there are arguments");
    }
    // Each % takes the next argument in order: the pattern "% of %" with 3 and 7 gives "3 of 7".
    // There is no escape for a literal percent sign.
    text += printed_plain(args[next++].get());
  }
  if (next != args.size()) {
    throw RuntimeError(L"format: more arguments than % in the format string");
  }
  current_output()->puts(text.c_str());
  return &ok;
}

ValuePtr sleep(std::vector<ValuePtr>& args) {
  check_arg_count(L"sleep", args, 1);
  float seconds = args[0]->to_float();
  // Written as a negated comparison so that NaN, which fails every comparison, is refused too. The
  // upper limit of 86400 seconds is 86400000 ms, which fits the 32-bit argument below.
  if (!(seconds >= 0) || seconds > 86400)
    throw RuntimeError(L"sleep: bad duration: ", args[0].get());
  platform::sleep_ms(static_cast<std::uint32_t>(std::lround(seconds * 1000.0f)));
  return &ok;
}

ValuePtr does_file_exist(std::vector<ValuePtr>& args) {
  check_arg_count(L"doesFileExist", args, 1);
  platform::FileAttributes attributes;
  // Any failure to read the attributes counts as "does not exist"; no script error is raised for
  // it.
  bool exists = platform::get_file_attributes(text_argument(args[0].get()), attributes) == 0;
  return exists ? &true_value : &false_value;
}

// Matches the whole name, ignoring case, by recursion on the rest of both texts. A ? stands for
// exactly one character, so "a?" does not match "a".
bool wildcard_match(const wchar_t* pattern, const wchar_t* name) {
  if (*pattern == L'\0') return *name == L'\0';
  if (*pattern == L'*') {
    // The star tries every remaining tail, the empty one included, so "a*" matches "a". For
    // "*.txt" and "a.txt" the first try fails at "a" and the second, at ".txt", succeeds.
    for (;; ++name) {
      if (wildcard_match(pattern + 1, name)) return true;
      if (*name == L'\0') return false;
    }
  }
  if (*name == L'\0') return false;
  if (*pattern != L'?' && std::towlower(*pattern) != std::towlower(*name)) return false;
  return wildcard_match(pattern + 1, name + 1);
}

// Files (not folders) matching a Windows wildcard pattern, sorted, each as the folder part of
// the pattern followed by the file name.
ValuePtr get_files(std::vector<ValuePtr>& args) {
  check_arg_count(L"getFiles", args, 1);
  const std::wstring& pattern = text_argument(args[0].get());
  std::size_t cut = pattern.find_last_of(L"\\/");
  std::wstring folder = cut == std::wstring::npos ? L"" : pattern.substr(0, cut + 1);
  std::wstring mask = cut == std::wstring::npos ? pattern : pattern.substr(cut + 1);
  ValuePtr result = new Array(0);
  std::string native;
  if (platform::native_path(folder.empty() ? L"." : folder, native) != 0) return result;
  std::vector<std::wstring> names;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty range instead of an
  // exception, and the script gets an empty array.
  for (const auto& entry : std::filesystem::directory_iterator(native, error)) {
    std::error_code kind_error;
    if (!entry.is_regular_file(kind_error)) continue;
    std::wstring name = entry.path().filename().wstring();
    if (wildcard_match(mask.c_str(), name.c_str())) names.push_back(folder + name);
  }
  // Directory order is unspecified, so sorting makes the result repeatable. The comparison
  // respects case: "B" comes before "a".
  std::sort(names.begin(), names.end());
  for (const std::wstring& name : names)
    static_cast<Array*>(result.get())->append(new String(name));
  return result;
}

ValuePtr get_current_exception(std::vector<ValuePtr>& args) {
  check_arg_count(L"getCurrentException", args, 0);
  std::wstring text = current_exception_text();
  // Empty text means there is no error to report, and the script sees undefined.
  return text.empty() ? ValuePtr(&undefined) : ValuePtr(new String(text));
}

ValuePtr execute(std::vector<ValuePtr>& args) {
  check_arg_count(L"execute", args, 1);
  return run_text(text_argument(args[0].get()));
}

ValuePtr append(std::vector<ValuePtr>& args) {
  check_arg_count(L"append", args, 2);
  if (!args[0]->is_kind_of(&Array_class)) throw ConversionError(args[0].get(), Array_class.name());
  // Changes the array in place and returns that same array, so everyone who holds it sees the new
  // item.
  static_cast<Array*>(args[0].get())->append(args[1].get());
  return args[0];
}

// The two hooks raise real hardware faults in native code, so that fault handling around
// scripts can be tested; the volatile accesses keep the compiler from removing them, and the
// undefined-behaviour sanitizer is told to let them fault.
__attribute__((no_sanitize("undefined"))) ValuePtr access_violation(std::vector<ValuePtr>& args) {
  check_arg_count(L"testHook_AccessViolation", args, 0);
  volatile int* volatile target = nullptr;
  *target = 1;
  return &ok;
}

__attribute__((no_sanitize("undefined"))) ValuePtr divide_by_zero(std::vector<ValuePtr>& args) {
  check_arg_count(L"testHook_DivideByZero", args, 0);
  volatile int numerator = 1;
  volatile int denominator = 0;
  volatile int quotient = numerator / denominator;
  return new Integer(quotient);
}

}  // namespace

void install_scene_builtins();

// Makes the functions above callable from scripts. Each name given here is repeated in the
// function's own argument count check, so a rename has to change both.
void install_builtins() {
  define_primitive(L"print", print);
  define_primitive(L"format", format);
  define_primitive(L"sleep", sleep);
  define_primitive(L"doesFileExist", does_file_exist);
  define_primitive(L"getFiles", get_files);
  define_primitive(L"getCurrentException", get_current_exception);
  define_primitive(L"execute", execute);
  define_primitive(L"append", append);
  define_primitive(L"testHook_AccessViolation", access_violation);
  define_primitive(L"testHook_DivideByZero", divide_by_zero);
  install_scene_builtins();
}

}  // namespace brimvault::host::script
