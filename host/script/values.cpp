// Script values and their lifetime: counted references, allocation frames that keep what was
// made or dropped inside them, and the heap of results that outlive the frames.
#include <algorithm>
#include <memory>
#include <unordered_map>

#include "heap.h"
#include "host/runtime/text.h"
#include "host/sdk/maxscript/exceptions.h"
#include "host/sdk/maxscript/streams.h"
#include "host/sdk/maxscript/thread_locals.h"
#include "printing.h"

ValueMetaClass Undefined_class(L"UndefinedClass");
ValueMetaClass Ok_class(L"OkClass");
ValueMetaClass Boolean_class(L"BooleanClass");
ValueMetaClass Integer_class(L"Integer");
ValueMetaClass Float_class(L"Float");
ValueMetaClass String_class(L"String");
ValueMetaClass Name_class(L"Name");
ValueMetaClass Array_class(L"Array");

Undefined undefined;
Ok ok;
Boolean true_value(true);
Boolean false_value(false);

const std::uint32_t thread_locals_index = 0;

namespace {

// Everything the engine keeps per thread. Made on first use and never freed, so that values
// released while the process exits still find it.
struct ThreadState {
  MAXScript_TLS locals;
  std::vector<std::vector<Value*>> frames;
  std::vector<Value*> heap;
  std::vector<ScopedValueTempArray*> temp_arrays;
};

thread_local ThreadState* tls_state = nullptr;

ThreadState& state() {
  if (!tls_state) tls_state = new ThreadState;
  return *tls_state;
}

bool in_temp_array(const ThreadState& s, Value* v) {
  return std::any_of(s.temp_arrays.begin(), s.temp_arrays.end(), [v](ScopedValueTempArray* a) {
    Value** slots = a->get();
    return std::find(slots, slots + a->size(), v) != slots + a->size();
  });
}

// Keeps an unreferenced value alive while native code may still hold it: in the innermost
// frame, or on the heap when it sits in a temp array outside any frame.
bool adopt(Value* v) {
  ThreadState& s = state();
  if (!s.frames.empty()) {
    s.frames.back().push_back(v);
    return true;
  }
  if (in_temp_array(s, v)) {
    s.heap.push_back(v);
    return true;
  }
  return false;
}

}  // namespace

void init_thread_locals() {
  MAXScript_TLS& locals = state().locals;
  if (!locals.current_stdout)
    locals.current_stdout = brimvault::host::script::standard_output_stream();
}

MAXScript_TLS* get_thread_locals(std::uint32_t) {
  init_thread_locals();
  return &state().locals;
}

namespace brimvault::host::script {

void collect_heap() {
  ThreadState& s = state();
  if (!s.frames.empty()) return;
  s.locals.current_result = nullptr;
  std::vector<Value*> heap;
  heap.swap(s.heap);
  for (Value* v : heap) v->release();
}

int open_alloc_frames() {
  return static_cast<int>(state().frames.size());
}

}  // namespace brimvault::host::script

void push_alloc_frame() {
  // An outermost frame starts a new stretch of native work: results handed out before it are
  // no longer held raw, so the heap is collected, as the real engine may collect at any time.
  if (state().frames.empty()) brimvault::host::script::collect_heap();
  state().frames.emplace_back();
}

void pop_alloc_frame() {
  ThreadState& s = state();
  if (s.frames.empty()) throw RuntimeError(L"pop_alloc_frame: no allocation frame is open");
  std::vector<Value*> kept;
  kept.swap(s.frames.back());
  s.frames.pop_back();
  for (Value* v : kept) {
    // A value still in a temp array moves out with the frame instead of being freed.
    if (in_temp_array(s, v)) {
      if (!s.frames.empty()) {
        s.frames.back().push_back(v);
      } else {
        s.heap.push_back(v);
      }
      continue;
    }
    v->release();
  }
}

ScopedValueTempArray::ScopedValueTempArray(std::size_t count) : slots_(count, nullptr) {
  state().temp_arrays.push_back(this);
}

ScopedValueTempArray::~ScopedValueTempArray() {
  auto& arrays = state().temp_arrays;
  arrays.erase(std::remove(arrays.begin(), arrays.end(), this), arrays.end());
}

Value::Value(ValueMetaClass* c) : tag(c) {
  ThreadState& s = state();
  if (!s.frames.empty()) {
    ref_count_ = 1;
    s.frames.back().push_back(this);
  }
}

Value::Value(ValueMetaClass* c, Permanent) : tag(c), permanent_(true) {}

Value::~Value() = default;

void Value::add_ref() {
  if (!permanent_) ++ref_count_;
}

void Value::release() {
  if (permanent_ || --ref_count_ > 0) return;
  ref_count_ = 1;
  if (adopt(this)) return;
  // Freeing a value may free what it holds, and that what it holds: deeply nested arrays are
  // freed in a loop here, not by recursion that would overflow the stack.
  thread_local std::vector<Value*>* pending = nullptr;
  if (pending != nullptr) {
    pending->push_back(this);
    return;
  }
  std::vector<Value*> queue{this};
  pending = &queue;
  while (!queue.empty()) {
    Value* next = queue.back();
    queue.pop_back();
    delete next;
  }
  pending = nullptr;
}

Value* Value::get_heap_ptr() {
  if (!permanent_) {
    add_ref();
    state().heap.push_back(this);
  }
  return this;
}

const MCHAR* Value::keep_text(std::wstring text) {
  text_cache_ = std::move(text);
  return text_cache_.c_str();
}

const MCHAR* Value::to_string() {
  if (tag == &Undefined_class || tag == &Ok_class || tag == &Boolean_class ||
      tag == &Integer_class || tag == &Float_class) {
    return keep_text(brimvault::host::script::printed(this));
  }
  throw ConversionError(this, String_class.name());
}

bool Value::to_bool() {
  throw ConversionError(this, Boolean_class.name());
}
int Value::to_int() {
  throw ConversionError(this, Integer_class.name());
}
float Value::to_float() {
  throw ConversionError(this, Float_class.name());
}

Undefined::Undefined() : Value(&Undefined_class, Permanent{}) {}
void Undefined::sprin1(CharStream* out) {
  out->puts(L"undefined");
}

Ok::Ok() : Value(&Ok_class, Permanent{}) {}
void Ok::sprin1(CharStream* out) {
  out->puts(L"OK");
}

Boolean::Boolean(bool value) : Value(&Boolean_class, Permanent{}), value_(value) {}
void Boolean::sprin1(CharStream* out) {
  out->puts(value_ ? L"true" : L"false");
}

Integer::Integer(int value) : Value(&Integer_class), value_(value) {}
void Integer::sprin1(CharStream* out) {
  out->puts(std::to_wstring(value_).c_str());
}

Float::Float(float value) : Value(&Float_class), value_(value) {}

int Float::to_int() {
  // The range test also refuses NaN, whose comparisons are all false.
  if (!(value_ >= -2147483648.0f && value_ < 2147483648.0f)) {
    throw ConversionError(this, Integer_class.name());
  }
  return static_cast<int>(value_);
}
void Float::sprin1(CharStream* out) {
  out->puts(brimvault::host::script::float_text(value_).c_str());
}

String::String(const MCHAR* text) : Value(&String_class), text_(text ? text : L"") {}
String::String(std::wstring text) : Value(&String_class), text_(std::move(text)) {}
void String::sprin1(CharStream* out) {
  out->puts(brimvault::host::script::quoted(text_).c_str());
}
void String::print(CharStream* out) {
  out->puts(text_.c_str());
}

Value* Name::intern(const MCHAR* text) {
  // Names are never freed: the table owns them for the life of the process.
  static auto* table = new std::unordered_map<std::wstring, Name*>;
  std::wstring key = brimvault::host::ascii_lower(text ? text : L"");
  auto found = table->find(key);
  if (found != table->end()) return found->second;
  Name* name = new Name(text ? text : L"");
  table->emplace(std::move(key), name);
  return name;
}

Name::Name(std::wstring text) : Value(&Name_class, Permanent{}), text_(std::move(text)) {}
void Name::sprin1(CharStream* out) {
  out->puts((L"#" + text_).c_str());
}
void Name::print(CharStream* out) {
  out->puts(text_.c_str());
}

Array::Array(int init_size) : Value(&Array_class) {
  data_.reserve(static_cast<std::size_t>(std::max(init_size, 0)));
}

Array::~Array() {
  for (Value* v : data_) v->release();
}

Value* Array::append(Value* v) {
  if (!v) v = &undefined;
  v->add_ref();
  data_.push_back(v);
  return v;
}

Value* Array::get(int index) const {
  if (index < 0 || index >= size()) {
    throw RuntimeError(L"Array index out of bounds: " + std::to_wstring(index + 1));
  }
  return data_[static_cast<std::size_t>(index)];
}

void Array::put(int index, Value* v) {
  if (index < 0) throw RuntimeError(L"Array index out of bounds: " + std::to_wstring(index + 1));
  if (!v) v = &undefined;
  while (size() <= index) data_.push_back(&undefined);
  v->add_ref();
  std::swap(data_[static_cast<std::size_t>(index)], v);
  v->release();
}

const MCHAR* Array::to_string() {
  return keep_text(brimvault::host::script::printed(this));
}

void Array::sprin1(CharStream* out) {
  // An array may hold itself; printing stops at a depth the stack can take.
  constexpr int kMaxPrintDepth = 1000;
  thread_local int depth = 0;
  if (depth == kMaxPrintDepth) {
    throw RuntimeError(L"Print stack overflow: arrays nested deeper than " +
                       std::to_wstring(kMaxPrintDepth) + L" levels");
  }
  ++depth;
  struct Unnest {
    ~Unnest() { --depth; }
  } unnest;
  out->puts(L"#(");
  for (std::size_t i = 0; i < data_.size(); ++i) {
    if (i) out->puts(L", ");
    data_[i]->sprin1(out);
  }
  out->puts(L")");
}
