// Values that scripts call: script functions, native primitives and published interface functions.
// Errors: a call raises ArgCountError, ConversionError or the callee's script errors.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "heap.h"

namespace brimvault::host::script {

extern ValueMetaClass Function_class;

/// A value that can be called with positional arguments.
class Function : public Value {
 public:
  /// The name used in errors ("f wanted 1, got 2").
  const std::wstring& name() const { return name_; }
  /// Calls with `args`; the result is never null.
  virtual ValuePtr call(std::vector<ValuePtr>& args) = 0;
  void sprin1(CharStream* out) override;

 protected:
  Function(ValueMetaClass* c, std::wstring name) : Value(c), name_(std::move(name)) {}
  Function(ValueMetaClass* c, std::wstring name, Permanent p)
      : Value(c, p), name_(std::move(name)) {}

 private:
  std::wstring name_;
};

using PrimitiveBody = std::function<ValuePtr(std::vector<ValuePtr>& args)>;

/// A native function of the engine; lives for the whole process.
class Primitive : public Function {
 public:
  Primitive(std::wstring name, PrimitiveBody body);
  ValuePtr call(std::vector<ValuePtr>& args) override { return body_(args); }

 private:
  PrimitiveBody body_;
};

/// Raises ArgCountError unless `args` has `wanted` entries.
void check_arg_count(const std::wstring& function, const std::vector<ValuePtr>& args,
                     std::size_t wanted);

}  // namespace brimvault::host::script
