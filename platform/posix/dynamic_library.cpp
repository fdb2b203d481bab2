// Shared libraries through dlopen, with LoadLibraryW's error codes.
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include "platform/files.h"

namespace brimvault::platform {

ErrorCode load_library(std::wstring_view path, LibraryHandle& module, std::string& text) {
  module = nullptr;
  text.clear();
  std::string native;
  if (ErrorCode code = native_path(path, native); code != kErrorSuccess) return code;
  FileAttributes attributes;
  if (ErrorCode code = get_file_attributes(path, attributes); code != kErrorSuccess) {
    text = "no such file";
    return kErrorModNotFound;
  }
  if (attributes.is_directory) {
    text = "is a folder";
    return kErrorModNotFound;
  }
  // A name without a folder would make dlopen search the library path and load some other
  // file than the one just checked.
  if (native.find('/') == std::string::npos) native.insert(0, "./");
  // Symbols stay local to each module, as a DLL's do; everything is bound at load.
  module = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module) return kErrorSuccess;
  const char* why = dlerror();
  text = why ? why : "unknown loader error";
  // The file exists, so a refusal other than a missing dependency means it is not a module.
  return text.find("cannot open shared object file") != std::string::npos ? kErrorModNotFound
                                                                          : kErrorBadExeFormat;
}

void* get_proc_address(LibraryHandle module, const char* name, ErrorCode& error) {
  error = kErrorSuccess;
  if (!module || !name) {
    error = kErrorInvalidHandle;
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(module, name);
  if (!symbol) error = kErrorProcNotFound;
  return symbol;
}

ErrorCode free_library(LibraryHandle module, std::string& text) {
  text.clear();
  if (!module) return kErrorInvalidHandle;
  if (dlclose(module) == 0) return kErrorSuccess;
  const char* why = dlerror();
  text = why ? why : "unknown loader error";
  return kErrorModNotFound;
}

}  // namespace brimvault::platform
