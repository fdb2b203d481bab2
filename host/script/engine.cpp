// Running script text and files for the host program and the engine's own built-ins.
#include "engine.h"

#include "host/sdk/maxscript/exceptions.h"
#include "host/sdk/maxscript/parser.h"
#include "host/sdk/maxscript/thread_locals.h"
#include "syntax.h"

namespace brimvault::host::script {

// Feeds script text to the compiler and the evaluator. run_file gathers a file's characters into
// one string and then takes the same path as run_text, while is_incomplete only compiles, so
// nothing in the text is executed.
ValuePtr run_text(const std::wstring& text) {
  return run_program(compile_program(text));
}

ValuePtr run_file(const std::wstring& path) {
  ValuePtr stream = new FileStream;
  if (!static_cast<FileStream*>(stream.get())->open(path.c_str(), L"r", 0xFFFFFFFFu)) {
    throw RuntimeError(L"Unable to open script file: " + path);
  }
  std::wstring text;
  for (wint_t c = static_cast<CharStream*>(stream.get())->get_char(); c != WEOF;
       c = static_cast<CharStream*>(stream.get())->get_char()) {
    text += static_cast<wchar_t>(c);
  }
  return run_text(text);
}

bool is_incomplete(const std::wstring& text) {
  bool incomplete = false;
  try {
    // The flag counts only when compilation throws; text that compiles is complete and gives
    // false.
    compile_program(text, &incomplete);
  } catch (const CompileError&) {
    return incomplete;
  }
  return false;
}

CharStream* current_output() {
  return get_thread_locals(thread_locals_index)->current_stdout;
}

}  // namespace brimvault::host::script
