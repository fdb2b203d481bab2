// Texts of values as the engine prints them, shared by values, streams and built-ins.
// Errors: nothing here fails.
#pragma once

#include <string>

#include "host/sdk/maxscript/streams.h"

namespace brimvault::host::script {

/// The value as the listener shows it (sprin1).
std::wstring printed(Value* v);
/// The value as print's unquoted form shows it (Value::print).
std::wstring printed_plain(Value* v);
/// A float with six significant digits, always with a decimal point ("1.0", "0.5", "1e+10").
std::wstring float_text(float value);
/// A string in double quotes with \" \\ \n \t \r escaped.
std::wstring quoted(const std::wstring& text);
/// The process's standard output as a stream (UTF-8 on stdout, flushed per write).
CharStream* standard_output_stream();

}  // namespace brimvault::host::script
