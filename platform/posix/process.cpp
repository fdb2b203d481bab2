// The process's executable and modules from /proc/self/exe and the loader's list, memory
// readability by process_vm_readv on ourselves, and file dates by fstat and localtime_r.
// dl_iterate_phdr and localtime_r take short library locks; neither allocates once the time
// zone is loaded, which the fault handlers' installation sees to.

#include "platform/process.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace brimvault::platform {

namespace {

void copy_cut(const char* text, char* out, std::size_t capacity) {
  std::size_t n = std::strlen(text);
  if (n >= capacity) n = capacity - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

struct Visit {
  bool (*visit)(const ModuleEntry&, void*);
  void* context;
  ModuleEntry entry;
  bool stopped;
};

int visit_module(dl_phdr_info* info, std::size_t, void* data) {
  auto& state = *static_cast<Visit*>(data);
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (start < low) low = start;
    if (start + segment.p_memsz > high) high = start + segment.p_memsz;
  }
  if (high <= low) return 0;
  state.entry.base = low;
  state.entry.size = high - low;
  // The loader names the main program "" and libraries by the path it opened them with.
  const char* name = info->dlpi_name;
  if (name == nullptr || name[0] == '\0') {
    if (executable_path(state.entry.path, sizeof state.entry.path) == 0) state.entry.path[0] = '\0';
  } else {
    copy_cut(name, state.entry.path, sizeof state.entry.path);
  }
  if (!state.visit(state.entry, state.context)) {
    state.stopped = true;
    return 1;
  }
  return 0;
}

struct Search {
  std::uintptr_t address;
  ModuleEntry* found;
  bool matched;
};

bool match_module(const ModuleEntry& module, void* context) {
  auto& search = *static_cast<Search*>(context);
  // Full-width arithmetic: a 32-bit difference would wrap and match modules 4 GiB away.
  if (search.address < module.base || search.address - module.base >= module.size) return true;
  *search.found = module;
  search.matched = true;
  return false;
}

// Pages are 4 KiB or a multiple of it, so no 4 KiB-aligned granule is partly readable.
constexpr std::uintptr_t kGranule = 4096;

}  // namespace

std::size_t executable_path(char* out, std::size_t capacity) {
  if (capacity == 0) return 0;
  const ssize_t n = readlink("/proc/self/exe", out, capacity - 1);
  if (n <= 0) {
    out[0] = '\0';
    return 0;
  }
  out[n] = '\0';
  return static_cast<std::size_t>(n);
}

void for_each_module(bool (*visit)(const ModuleEntry& module, void* context), void* context) {
  Visit state{visit, context, {}, false};
  dl_iterate_phdr(visit_module, &state);
}

bool find_module_containing(const void* address, ModuleEntry& module) {
  Search search{reinterpret_cast<std::uintptr_t>(address), &module, false};
  for_each_module(match_module, &search);
  return search.matched;
}

std::size_t read_memory(const void* address, void* out, std::size_t size) {
  const int saved = errno;
  const pid_t self = getpid();
  auto from = reinterpret_cast<std::uintptr_t>(address);
  auto* to = static_cast<char*>(out);
  std::size_t copied = 0;
  // The kernel reports a bad address instead of faulting. It may refuse a whole chunk that
  // crosses into an unreadable page, so read granule by granule.
  while (copied < size) {
    const std::uintptr_t room = kGranule - from % kGranule;
    const std::size_t chunk = size - copied < room ? size - copied : room;
    iovec local{to + copied, chunk};
    iovec remote{reinterpret_cast<void*>(from), chunk};
    const ssize_t n = process_vm_readv(self, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    copied += static_cast<std::size_t>(n);
    from += static_cast<std::uintptr_t>(n);
    if (static_cast<std::size_t>(n) < chunk) break;
  }
  errno = saved;
  return copied;
}

bool file_last_write_date(const char* path, LocalDate& date) {
  const int saved = errno;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = saved;
    return false;
  }
  struct stat info {};
  tm local{};
  const bool ok = fstat(fd, &info) == 0 && localtime_r(&info.st_mtime, &local) != nullptr;
  close(fd);
  errno = saved;
  if (!ok) return false;
  date.year = local.tm_year + 1900;
  date.month = local.tm_mon + 1;
  date.day = local.tm_mday;
  return true;
}

bool append_to_file(const char* path, const char* data, std::size_t length) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool written = true;
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return written;
}

}  // namespace brimvault::platform
