/*
 * Runs MAXScript source by wrapping it in an engine stream, compiling it with the engine's Parser
 * and evaluating the code. RunScriptFile and RunScriptString prepare the stream and both end in
 * CompileAndRun, which turns script errors into std::runtime_error. Engine values are kept in
 * ScriptValueFrame slots while native code works with them. Cleanup rests on destructors, so the
 * order in which the local guards are declared is the reverse of the order in which they are
 * undone.
 */
#include "job/script_execution.h"

#include <stdexcept>

#include "paths/path_helpers.h"
#include "support/text.h"

namespace brimvault {
namespace {

constexpr std::uint32_t kDetectCodePage = 0xFFFFFFFF;

// One extra allocation frame, popped however the scope ends.
class AllocFrame {
 public:
  AllocFrame() { push_alloc_frame(); }
  ~AllocFrame() { pop_alloc_frame(); }
  // A copy would pop the same allocation frame a second time.
  AllocFrame(const AllocFrame&) = delete;
  AllocFrame& operator=(const AllocFrame&) = delete;
};

// Closes a script stream however the run ends.
class StreamCloser {
 public:
  // Keeps only a reference, so the closer must be declared after the frame whose slot protects the
  // stream; it then closes the stream before that slot is released.
  explicit StreamCloser(CharStream& stream) : stream_(stream) {}
  ~StreamCloser() { stream_.close(); }
  StreamCloser(const StreamCloser&) = delete;
  StreamCloser& operator=(const StreamCloser&) = delete;

 private:
  CharStream& stream_;
};

// A nested run must leave the engine's thread state as the caller had it, also on an error.
class SavedThreadState {
 public:
  // Covers the output stream, evaluation depth and source line only; current_result is left out,
  // so the value CompileAndRun stores there outlives the restore.
  explicit SavedThreadState(MAXScript_TLS& state)
      : state_(state),
        stdout_(state.current_stdout),
        evalDepth_(state.eval_depth),
        sourceLine_(state.source_line) {}
  ~SavedThreadState() {
    state_.current_stdout = stdout_;
    state_.eval_depth = evalDepth_;
    state_.source_line = sourceLine_;
  }
  SavedThreadState(const SavedThreadState&) = delete;
  SavedThreadState& operator=(const SavedThreadState&) = delete;

 private:
  MAXScript_TLS& state_;
  CharStream* stdout_;
  int evalDepth_;
  int sourceLine_;
};

// Binds a global for one run and puts back what was there before, also on an error.
class ScopedGlobal {
 public:
  // A null `previous` means the global did not exist: it is then created here and removed at the
  // end, instead of being set and set back. Both references point into the caller's slots, so
  // their frame must outlive this object.
  ScopedGlobal(Value*& name, Value*& previous, Value* value) : name_(name), previous_(previous) {
    if (previous_ != nullptr) {
      globals->set(name_, value);
    } else {
      globals->put_new(name_, value);
    }
  }
  ~ScopedGlobal() {
    if (previous_ != nullptr) {
      globals->set(name_, previous_);
    } else {
      globals->remove(name_);
    }
  }
  ScopedGlobal(const ScopedGlobal&) = delete;
  ScopedGlobal& operator=(const ScopedGlobal&) = delete;

 private:
  Value*& name_;
  Value*& previous_;
};

}  // namespace

ScriptValueFrame::ScriptValueFrame(std::size_t capacity) : slots_(capacity) {
  init_thread_locals();
  push_alloc_frame();
}

ScriptValueFrame::~ScriptValueFrame() {
  pop_alloc_frame();
}

// The bound is tested before the slot is taken: a frame of 3 serves three calls, and the fourth
// throws with "[3]" in its message.
Value*& ScriptValueFrame::link() {
  if (linked_ == slots_.size()) {
    throw std::runtime_error("mxs.frame.link: Index out of bounds [" +
                             std::to_string(slots_.size()) + "]");
  }
  Value*& slot = slots_[linked_++];
  slot = nullptr;
  return slot;
}

Value* CompileAndRun(CharStream& stream, int sourceKind) {
  ScriptValueFrame frame(3);
  Value*& parser = frame.link();
  Value*& code = frame.link();
  Value*& result = frame.link();
  AllocFrame extra;
  MAXScript_TLS& thread_state = *get_thread_locals(thread_locals_index);
  std::string error;
  // Only MAXScriptException is translated; any other exception passes to the caller, with the
  // frames still unwound by their destructors.
  try {
    // The slot holds the parser as a plain Value for protection, while the typed pointer is needed
    // to call compile_all.
    auto* compiler = new Parser(thread_state.current_stdout);
    parser = compiler;
    code = compiler->compile_all(&stream, sourceKind);
    Value* value = code->eval();
    // The value may live in an allocation frame that is popped on return, so its heap-resident
    // form is what goes into the slot and back to the caller.
    result = value == nullptr ? &undefined : value->get_heap_ptr();
  } catch (const MAXScriptException& exception) {
    auto* description = new StringStream();
    exception.sprin1(description);
    error = to_string(std::wstring(description->to_string()));
  }
  if (!error.empty()) throw std::runtime_error(error);
  thread_state.current_result = result;
  return result;
}

Value* RunScriptFile(const std::wstring& path) {
  if (!file_exists(path)) {
    throw std::runtime_error(
        "mxs::file_in() - Tried to execute a maxscript file which doesn't exist: \"" +
        to_string(path) + "\"");
  }
  ScriptValueFrame frame(2);
  Value*& stream_slot = frame.link();
  Value*& result = frame.link();
  auto* file = new FileStream();
  stream_slot = file;
  // The file can vanish or be unreadable after the test; running nothing would look like
  // success.
  if (file->open(path.c_str(), L"r", kDetectCodePage) == nullptr) {
    throw std::runtime_error("mxs::file_in() - Could not open the maxscript file: \"" +
                             to_string(path) + "\"");
  }
  // Created only once open() has succeeded, so a file that failed to open is not closed here.
  StreamCloser closer(*file);
  result = CompileAndRun(*file, kSourceFile);
  return result;
}

// The text `a = 1 -- note` is compiled as `(a = 1 -- note`, a line break and `)`. A parenthesised
// block yields the value of its last expression, which becomes the result.
Value* RunScriptString(const std::wstring& text) {
  ScriptValueFrame frame(2);
  Value*& stream_slot = frame.link();
  Value*& locals_slot = frame.link();
  auto* source = new StringStream();
  stream_slot = source;
  locals_slot = new Array();
  SavedThreadState saved(*get_thread_locals(thread_locals_index));
  StreamCloser closer(*source);
  source->puts(L"(");
  source->puts(text.c_str());
  // On a line of its own, or a "--" comment ending the script would swallow it.
  source->puts(L"\n)");

  ScriptValueFrame binding_frame(2);
  Value*& name = binding_frame.link();
  Value*& previous = binding_frame.link();
  name = Name::intern(L"__brimvaultMXSlocals__");
  // Read before the binding replaces it, since ScopedGlobal needs the old value, or null, to know
  // what to put back.
  previous = globals->get(name);
  // Declared last and so undone first: the global is restored while the slots for its name and old
  // value are still held.
  ScopedGlobal locals(name, previous, locals_slot);
  return CompileAndRun(*source, kSourceText);
}

}  // namespace brimvault
