// The script engine's values: the kinds a script computes with and the rules that keep them alive
// while native code holds them.
// Errors: conversions that do not apply raise the engine's script errors (MAXScriptException and
// its kinds).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

using MCHAR = wchar_t;

class CharStream;
class Value;

/// The class of a value; compare a value's `tag` with `class_tag(...)` to ask its kind.
class ValueMetaClass {
 public:
  /// A class with the name the engine prints for it (for example "String").
  explicit ValueMetaClass(const MCHAR* name) : name_(name) {}
  ValueMetaClass(const ValueMetaClass&) = delete;
  ValueMetaClass& operator=(const ValueMetaClass&) = delete;
  /// The class name, as in "-- Unable to convert: 5 to type: String".
  const MCHAR* name() const { return name_; }

 private:
  const MCHAR* name_;
};

extern ValueMetaClass Undefined_class;
extern ValueMetaClass Ok_class;
extern ValueMetaClass Boolean_class;
extern ValueMetaClass Integer_class;
extern ValueMetaClass Float_class;
extern ValueMetaClass String_class;
extern ValueMetaClass Name_class;
extern ValueMetaClass Array_class;

/// The address of the class object `c##_class`, for comparing with a value's tag.
#define class_tag(c) (&c##_class)

/// Base of every script value. Values are counted references; a value nobody refers to lives
/// until the innermost allocation frame pops, so native code may hold raw pointers inside a
/// frame as it would under the real engine's collector.
class Value {
 public:
  /// The value's class.
  ValueMetaClass* tag;

  virtual ~Value();
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  /// True when the value's class is `c`.
  bool is_kind_of(ValueMetaClass* c) const { return tag == c; }

  /// The value's text: a String's or Name's characters, the printed form of any other plain
  /// value (numbers, booleans, undefined, ok, arrays); raises ConversionError for values
  /// that have no text (functions, interfaces, streams). Valid while the value lives.
  virtual const MCHAR* to_string();
  /// The truth of a Boolean; raises ConversionError for every other kind.
  virtual bool to_bool();
  /// The value as an integer (a Float truncates); raises ConversionError for other kinds.
  virtual int to_int();
  /// The value as a float (an Integer widens); raises ConversionError for other kinds.
  virtual float to_float();
  /// Prints the value as the listener shows it (strings quoted and escaped).
  virtual void sprin1(CharStream* out) = 0;
  /// Prints the value as `print` and `format` show it (strings as they are).
  virtual void print(CharStream* out) { sprin1(out); }
  /// Runs compiled code and returns its result; any other value is its own result.
  virtual Value* eval() { return this; }
  /// The value as it may outlive the current allocation frames: kept until the next outermost
  /// allocation frame opens or the host's next top-level collection.
  Value* get_heap_ptr();

  /// Counted references; permanent values ignore them.
  void add_ref();
  void release();

 protected:
  /// A value of class `c`; registers with the innermost allocation frame, if any.
  explicit Value(ValueMetaClass* c);
  /// A value that is never freed (`undefined`, `true_value`, names ...).
  struct Permanent {};
  Value(ValueMetaClass* c, Permanent);

  /// Caches `text` so that to_string can hand out a stable pointer.
  const MCHAR* keep_text(std::wstring text);

 private:
  int ref_count_ = 0;
  bool permanent_ = false;
  std::wstring text_cache_;
};

/// The one undefined value.
class Undefined : public Value {
 public:
  Undefined();
  void sprin1(CharStream* out) override;
};

/// The one OK value, the result of statements that have no value of their own.
class Ok : public Value {
 public:
  Ok();
  void sprin1(CharStream* out) override;
};

/// The two Boolean values.
class Boolean : public Value {
 public:
  explicit Boolean(bool value);
  bool to_bool() override { return value_; }
  void sprin1(CharStream* out) override;

 private:
  bool value_;
};

extern Undefined undefined;
extern Ok ok;
extern Boolean true_value;
extern Boolean false_value;

/// A script integer (32 bits, wrapping as the engine's does).
class Integer : public Value {
 public:
  explicit Integer(int value);
  int to_int() override { return value_; }
  float to_float() override { return static_cast<float>(value_); }
  void sprin1(CharStream* out) override;

 private:
  int value_;
};

/// A script float (single precision).
class Float : public Value {
 public:
  explicit Float(float value);
  /// Truncates toward zero; raises ConversionError outside the int range or for NaN.
  int to_int() override;
  float to_float() override { return value_; }
  void sprin1(CharStream* out) override;

 private:
  float value_;
};

/// A script string holding a copy of wide text.
class String : public Value {
 public:
  /// A String with a copy of `text`; null gives the empty string.
  explicit String(const MCHAR* text);
  explicit String(std::wstring text);
  const MCHAR* to_string() override { return text_.c_str(); }
  /// The characters, also with embedded zeros.
  const std::wstring& text() const { return text_; }
  void sprin1(CharStream* out) override;
  void print(CharStream* out) override;

 private:
  std::wstring text_;
};

/// An interned, case-insensitive name (globals and properties are found by name).
class Name : public Value {
 public:
  /// The one Name for `text` (compared without regard to letter case); never freed.
  static Value* intern(const MCHAR* text);
  const MCHAR* to_string() override { return text_.c_str(); }
  void sprin1(CharStream* out) override;
  /// The name's text without its "#", as format and "as string" show it.
  void print(CharStream* out) override;

 private:
  explicit Name(std::wstring text);
  std::wstring text_;
};

/// A script array `#(...)`: 1-based in scripts, 0-based here.
class Array : public Value {
 public:
  /// An empty array with room for `init_size` elements.
  explicit Array(int init_size = 0);
  ~Array() override;
  /// Appends `v` (null appends undefined) and returns it.
  Value* append(Value* v);
  /// Number of elements.
  int size() const { return static_cast<int>(data_.size()); }
  /// Element `index` (0-based); raises RuntimeError when out of range.
  Value* get(int index) const;
  /// Replaces element `index` (0-based), growing the array with undefined as needed.
  void put(int index, Value* v);
  const MCHAR* to_string() override;
  void sprin1(CharStream* out) override;

 private:
  std::vector<Value*> data_;
};

/// Opens an allocation frame on the calling thread: values made or dropped inside live until
/// it pops. Opening an outermost frame first frees what get_heap_ptr kept.
void push_alloc_frame();
/// Closes the innermost allocation frame, freeing what it kept that nothing refers to (values
/// held in a live ScopedValueTempArray survive). Raises RuntimeError with no frame open.
void pop_alloc_frame();

/// A block of value slots that native code keeps values in; the slots start null and count
/// as references while the array lives.
class ScopedValueTempArray {
 public:
  /// `count` null slots, registered with the calling thread.
  explicit ScopedValueTempArray(std::size_t count);
  ~ScopedValueTempArray();
  ScopedValueTempArray(const ScopedValueTempArray&) = delete;
  ScopedValueTempArray& operator=(const ScopedValueTempArray&) = delete;
  /// Slot `index`; unchecked, as the engine's own.
  Value*& operator[](std::size_t index) { return slots_[index]; }
  /// The first slot.
  Value** get() { return slots_.data(); }
  std::size_t size() const { return slots_.size(); }

 private:
  std::vector<Value*> slots_;
};
