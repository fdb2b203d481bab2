// Shared libraries with LoadLibraryW/GetProcAddress/FreeLibrary meaning, for the plug-in loader.
// Errors: Windows error codes (0 = success); nothing throws.
#pragma once

#include <string>
#include <string_view>

#include "platform/error_codes.h"

namespace brimvault::platform {

inline constexpr ErrorCode kErrorModNotFound = 126;
inline constexpr ErrorCode kErrorProcNotFound = 127;
inline constexpr ErrorCode kErrorBadExeFormat = 193;

using LibraryHandle = void*;

/// LoadLibraryW on a Windows-form path (a bare file name is the file in the current folder, never
/// a search of the library path): runs the module's start-up code and sets `module`.
/// On failure `module` is null and the code is the path mapping's, 126 when the file is
/// missing or cannot be loaded, or 193 when it is not a loadable module; `text` then holds
/// the loader's own message.
ErrorCode load_library(std::wstring_view path, LibraryHandle& module, std::string& text);

/// GetProcAddress: the exported symbol `name`, or null with 127 in `error` (6 for a null
/// handle).
void* get_proc_address(LibraryHandle module, const char* name, ErrorCode& error);

/// FreeLibrary: drops the reference, running the module's shut-down code when it was the
/// last. Returns 0, or 6 for a null handle and 126 when the loader refuses (`text` says why).
ErrorCode free_library(LibraryHandle module, std::string& text);

}  // namespace brimvault::platform
