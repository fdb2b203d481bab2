// The process's executable and modules from the loader, memory readability by
// ReadProcessMemory on ourselves, and file dates from the file system. Paths are UTF-8, as on
// POSIX. Nothing here allocates: the conversions work in caller or stack buffers.

#include "platform/process.h"

#include <windows.h>
// psapi.h needs the types windows.h declares.
#include <psapi.h>

#include <cstdint>

namespace brimvault::platform {

namespace {

// Room for the modules of a large process; more are not reported.
constexpr DWORD kMaxModules = 1024;
// Pages are 4 KiB or a multiple of it, so no 4 KiB-aligned granule is partly readable.
constexpr std::uintptr_t kGranule = 4096;

// The module's full path, UTF-8, NUL-terminated and cut to fit; its length, or 0.
std::size_t module_path(HMODULE module, char* out, std::size_t capacity) {
  if (capacity == 0) return 0;
  wchar_t wide[kModulePathCapacity];
  const DWORD length = GetModuleFileNameW(module, wide, kModulePathCapacity);
  out[0] = '\0';
  if (length == 0 || length >= kModulePathCapacity) return 0;
  // Whole characters only: convert into room for the worst case, then cut at a lead byte.
  char utf8[4 * kModulePathCapacity];
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8, sizeof utf8,
                                    nullptr, nullptr);
  if (n <= 0) return 0;
  std::size_t cut = static_cast<std::size_t>(n);
  if (cut >= capacity) {
    cut = capacity - 1;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  }
  for (std::size_t i = 0; i < cut; ++i) out[i] = utf8[i];
  out[cut] = '\0';
  return cut;
}

// True when the page holding `address` is committed and may be read.
bool readable(std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) == 0) return false;
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return info.State == MEM_COMMIT && (info.Protect & kReadable) != 0 &&
         (info.Protect & PAGE_GUARD) == 0;
}

}  // namespace

std::size_t executable_path(char* out, std::size_t capacity) {
  return module_path(nullptr, out, capacity);
}

void for_each_module(bool (*visit)(const ModuleEntry& module, void* context), void* context) {
  HMODULE modules[kMaxModules];
  DWORD bytes = 0;
  const HANDLE self = GetCurrentProcess();
  if (!K32EnumProcessModules(self, modules, sizeof modules, &bytes)) return;
  DWORD count = bytes / sizeof(HMODULE);
  if (count > kMaxModules) count = kMaxModules;
  ModuleEntry entry;
  for (DWORD i = 0; i < count; ++i) {
    MODULEINFO info{};
    if (!K32GetModuleInformation(self, modules[i], &info, sizeof info)) continue;
    entry.base = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
    entry.size = info.SizeOfImage;
    module_path(modules[i], entry.path, sizeof entry.path);
    if (!visit(entry, context)) return;
  }
}

bool find_module_containing(const void* address, ModuleEntry& module) {
  struct Search {
    std::uintptr_t address;
    ModuleEntry* found;
    bool matched;
  } search{reinterpret_cast<std::uintptr_t>(address), &module, false};
  for_each_module(
      [](const ModuleEntry& entry, void* context) {
        auto& s = *static_cast<Search*>(context);
        // Full-width arithmetic: a 32-bit difference would wrap and match modules 4 GiB away.
        if (s.address < entry.base || s.address - entry.base >= entry.size) return true;
        *s.found = entry;
        s.matched = true;
        return false;
      },
      &search);
  return search.matched;
}

std::size_t read_memory(const void* address, void* out, std::size_t size) {
  const DWORD saved = GetLastError();
  const HANDLE self = GetCurrentProcess();
  auto from = reinterpret_cast<std::uintptr_t>(address);
  auto* to = static_cast<char*>(out);
  std::size_t copied = 0;
  // The system refuses a read that crosses into an unreadable page as a whole, so read
  // granule by granule; and Wine reads its own process's protected pages, so each granule's
  // protection is asked first.
  while (copied < size) {
    const std::uintptr_t room = kGranule - from % kGranule;
    const std::size_t chunk = size - copied < room ? size - copied : room;
    if (!readable(from)) break;
    SIZE_T n = 0;
    if (!ReadProcessMemory(self, reinterpret_cast<const void*>(from), to + copied, chunk, &n) ||
        n == 0) {
      break;
    }
    copied += n;
    from += n;
    if (n < chunk) break;
  }
  SetLastError(saved);
  return copied;
}

bool file_last_write_date(const char* path, LocalDate& date) {
  const DWORD saved = GetLastError();
  wchar_t wide[kModulePathCapacity];
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, kModulePathCapacity);
  bool ok = false;
  if (n > 0) {
    const HANDLE file =
        CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      FILETIME written{};
      SYSTEMTIME utc{};
      SYSTEMTIME local{};
      ok = GetFileTime(file, nullptr, nullptr, &written) && FileTimeToSystemTime(&written, &utc) &&
           SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
      CloseHandle(file);
      if (ok) {
        date.year = local.wYear;
        date.month = local.wMonth;
        date.day = local.wDay;
      }
    }
  }
  SetLastError(saved);
  return ok;
}

bool append_to_file(const char* path, const char* data, std::size_t length) {
  const DWORD saved = GetLastError();
  wchar_t wide[kModulePathCapacity];
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, kModulePathCapacity);
  bool written = false;
  if (n > 0) {
    // A link is opened as itself and refused, as O_NOFOLLOW refuses it on POSIX.
    const HANDLE file =
        CreateFileW(wide, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      BY_HANDLE_FILE_INFORMATION info{};
      written =
          GetFileInformationByHandle(file, &info) &&
          (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
      while (written && length > 0) {
        constexpr std::size_t kMaxWrite = 1u << 30;
        DWORD done = 0;
        if (!WriteFile(file, data, static_cast<DWORD>(length < kMaxWrite ? length : kMaxWrite),
                       &done, nullptr) ||
            done == 0) {
          written = false;
          break;
        }
        data += done;
        length -= done;
      }
      CloseHandle(file);
    }
  }
  SetLastError(saved);
  return written;
}

}  // namespace brimvault::platform
