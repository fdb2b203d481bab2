// Published interfaces as script values: property reads, property writes and function calls checked
// against the interface's descriptor.
// Errors: faults raise script errors in the engine's wording; a MAXException from the callee
// becomes a runtime error with its text.
#pragma once

#include <string>

#include "heap.h"
#include "host/sdk/fnpub/fnpub.h"

namespace brimvault::host::script {

/// A published interface seen from a script; it finds its interface anew at every use, so
/// that a withdrawn interface fails cleanly.
class InterfaceValue : public Value {
 public:
  InterfaceValue(Interface_ID id, std::wstring name);
  /// A function of the interface as a callable value, or a property's current value.
  ValuePtr get_property(const std::wstring& name);
  /// Sets a property through its setter; raises RuntimeError for a read-only or unknown one.
  void set_property(const std::wstring& name, Value* value);
  void sprin1(CharStream* out) override;

 private:
  Interface_ID id_;
  std::wstring name_;
};

/// `v` as an interface value, or null.
InterfaceValue* as_interface(Value* v);

/// The published core interface named `name` (case-insensitive) as a value, or null.
ValuePtr find_interface(const std::wstring& name);

}  // namespace brimvault::host::script
