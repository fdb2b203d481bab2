// Shared libraries through LoadLibraryW, with the system's own error codes.

#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/files.h"

namespace brimvault::platform {

namespace {

// Loads a library, finds its symbols and frees it, turning each failure into a code and, for
// loading and freeing, a text. Loading first asks for the file's attributes, so that a missing
// file or a folder is refused before the loader runs. Loader messages have their trailing line
// breaks trimmed, so that they fit inside a longer sentence.
std::string message_of(ErrorCode code) {
  std::string text = system_message(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "unknown loader error" : text;
}

}  // namespace

ErrorCode load_library(std::wstring_view path, LibraryHandle& module, std::string& text) {
  module = nullptr;
  text.clear();
  FileAttributes attributes;
  if (get_file_attributes(path, attributes) != kErrorSuccess || attributes.is_directory) {
    text = attributes.is_directory ? "is a folder" : "no such file";
    return kErrorModNotFound;
  }
  std::wstring name(path);
  // A name without a folder would make the loader search and load some other file than the
  // one just checked.
  if (name.find_first_of(L"\\/:") == std::wstring::npos) name.insert(0, L".\\");
  HMODULE loaded = LoadLibraryW(name.c_str());
  if (loaded != nullptr) {
    module = loaded;
    return kErrorSuccess;
  }
  // Read before message_of, whose own system calls may overwrite the last error.
  const ErrorCode code = GetLastError();
  text = message_of(code);
  return code;
}

void* get_proc_address(LibraryHandle module, const char* name, ErrorCode& error) {
  error = kErrorSuccess;
  if (!module || !name) {
    error = kErrorInvalidHandle;
    return nullptr;
  }
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(module), name);
  // The same code stands for every failed lookup; the system's own reason stays in the thread's
  // last error.
  if (!symbol) error = kErrorProcNotFound;
  return reinterpret_cast<void*>(symbol);
}

ErrorCode free_library(LibraryHandle module, std::string& text) {
  text.clear();
  if (!module) return kErrorInvalidHandle;
  if (FreeLibrary(static_cast<HMODULE>(module))) return kErrorSuccess;
  text = message_of(GetLastError());
  // The code is fixed here; the system's reason reaches the caller only through `text`.
  return kErrorModNotFound;
}

}  // namespace brimvault::platform
