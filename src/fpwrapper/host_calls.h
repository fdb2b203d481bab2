// How the wrapper reads the host's argument list and stores results in the host's value.
// Errors: reading past the argument list raises the host's OutOfRangeException; a value without
// text raises the host's script error; both pass through unchanged.
#pragma once

#include <cstdarg>
#include <string>

#include "host/sdk/fnpub/fnpub.h"
#include "host/sdk/maxscript/value.h"

namespace brimvault::max3d::fpwrapper {

/// The argument at `position` converted to A (int, float or wide text).
template <class A>
A fetch_argument(FPParams* arguments, int position);

inline FPValue& argument_at(FPParams* arguments, int position) {
  // A call without a list has no arguments: the host's array reports the missing one.
  static FPParams none;
  FPParams& list = arguments != nullptr ? *arguments : none;
  return list.params[static_cast<std::size_t>(position)];
}

template <>
inline int fetch_argument<int>(FPParams* arguments, int position) {
  return argument_at(arguments, position).i;
}

template <>
inline float fetch_argument<float>(FPParams* arguments, int position) {
  return argument_at(arguments, position).f;
}

template <>
inline std::wstring fetch_argument<std::wstring>(FPParams* arguments, int position) {
  Value* value = argument_at(arguments, position).v;
  const MCHAR* text = value != nullptr ? value->to_string() : nullptr;
  return text != nullptr ? std::wstring(text) : std::wstring();
}

/// Loads `result` through the host's Loadva with the type code and pointer flag given.
inline void load_result(FPValue& result, ParamType2 type, int by_pointer, ...) {
  va_list arguments;
  va_start(arguments, by_pointer);
  result.Loadva(type, arguments, by_pointer != 0);
  va_end(arguments);
}

inline void store_result(FPValue& result, bool value) {
  load_result(result, TYPE_bool, 0, static_cast<int>(value));
}
inline void store_result(FPValue& result, int value) {
  load_result(result, TYPE_INT, 0, value);
}
inline void store_result(FPValue& result, Value* value) {
  load_result(result, TYPE_VALUE, 1, value);
}

}  // namespace brimvault::max3d::fpwrapper
