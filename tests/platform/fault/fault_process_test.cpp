/*
 * Tests the process services against real modules, memory pages and files: finding the executable
 * and loaded modules, reading memory that may be unreadable, dating and appending to files, and
 * loading libraries. The fault helper library serves as a known module other than the test
 * program, and its fault_write gives an address to look up. Memory reads run against a pair of
 * pages with an inaccessible second half, and file tests work in temporary folders. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fault_helpers.h"
#include "platform/dynamic_library.h"
#include "platform/process.h"
#include "tests/support/fixtures/os.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::platform {
namespace {

// Two pages, the second neither readable nor writable.
class GuardedPages {
 public:
  // If the allocation fails memory_ stays null, so users must check memory() first. The page size
  // is asked of the system because protection applies to whole pages.
  GuardedPages() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    memory_ = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (memory_ != nullptr) VirtualProtect(memory_ + page_, page_, PAGE_NOACCESS, &old);
#else
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* memory =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null; memory_ is set only on success so
    // that one null test serves both platforms.
    if (memory != MAP_FAILED) {
      memory_ = static_cast<unsigned char*>(memory);
      mprotect(memory_ + page_, page_, PROT_NONE);
    }
#endif
  }
  ~GuardedPages() {
    if (memory_ == nullptr) return;
#if defined(_WIN32)
    // MEM_RELEASE requires a size of 0 and gives back the whole reservation, whereas munmap needs
    // the full length.
    VirtualFree(memory_, 0, MEM_RELEASE);
#else
    munmap(memory_, 2 * page_);
#endif
  }
  // A copy would release the same pages twice.
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  unsigned char* memory() const {
    return memory_;
  }
  std::size_t page() const {
    return page_;
  }

 private:
  unsigned char* memory_ = nullptr;
  std::size_t page_ = 0;
};

// Sets the file's last write time to `when`.
bool set_write_time(const std::filesystem::path& path, std::time_t when) {
#if defined(_WIN32)
  // The right to write attributes is all SetFileTime needs, and OPEN_EXISTING keeps a wrong path
  // from creating a file.
  const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // FILETIME counts 100 ns from 1601.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(when) + 11644473600ULL) * 10000000ULL;
  // FILETIME stores the count as two 32-bit halves: the first cast keeps the low half, the shift
  // brings down the high one.
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool ok = SetFileTime(file, nullptr, &time, &time) != FALSE;
  CloseHandle(file);
  return ok;
#else
  // The first entry is the access time and the second the modification time.
  const timespec times[2] = {{when, 0}, {when, 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

TEST(Process, ExecutableIsThisProgram) {
  char path[kModulePathCapacity];
  const std::size_t n = executable_path(path, sizeof path);
  ASSERT_GT(n, 0u);
  // The returned length leaves out the terminating NUL.
  EXPECT_EQ(std::strlen(path), n);
  // The stem is compared so that an .exe extension makes no difference.
  EXPECT_EQ(std::filesystem::path(path).stem(), "platform_fault_test");

  char small[8];
  // A short buffer gets a truncated path, not a failure: eight bytes hold seven characters and the
  // NUL.
  EXPECT_EQ(executable_path(small, sizeof small), 7u);
  EXPECT_EQ(std::string(small), std::string(path, 7));
}

TEST(Process, ModulesAreFoundByAddress) {
  // Code in the helper library, so a lookup that always answered with the main program would fail.
  const auto* code = reinterpret_cast<const void*>(&fault_write);
  ModuleEntry module;
  ASSERT_TRUE(find_module_containing(code, module));
  EXPECT_TRUE(is_fault_helpers(module.path));
  const auto address = reinterpret_cast<std::uintptr_t>(code);
  EXPECT_LE(module.base, address);
  // Relies on the check above: with a base beyond the address, the unsigned difference would wrap.
  // An offset equal to the size would already lie outside the module.
  EXPECT_LT(address - module.base, module.size);

  // The main program comes first, under the executable's path.
  struct First {
    // Reaches the callback through the context pointer, as the lambda captures nothing.
    int seen = 0;
    std::string path;
  } first;
  for_each_module(
      [](const ModuleEntry& entry, void* context) {
        auto& f = *static_cast<First*>(context);
        // Only the first call stores the path; returning true keeps the walk going so that seen
        // counts all modules.
        if (f.seen++ == 0) f.path = entry.path;
        return true;
      },
      &first);
  EXPECT_GT(first.seen, 2);
  EXPECT_EQ(std::filesystem::path(first.path).stem(), "platform_fault_test");

  // An address 4 GiB past the module's base must not be taken for it.
  ModuleEntry other;
  // An offset cut to 32 bits would become 16 and seem to lie inside the module.
  const auto wrapped = reinterpret_cast<const void*>(module.base + (std::uintptr_t{1} << 32) + 16);
  // Another module may really be loaded at that address, so finding one is no failure unless it is
  // the same one.
  if (find_module_containing(wrapped, other)) {
    EXPECT_STRNE(other.path, module.path);
  }
  EXPECT_FALSE(find_module_containing(reinterpret_cast<const void*>(16), other));
}

TEST(Process, ReadMemoryStopsAtTheFirstUnreadableByte) {
  const GuardedPages guarded;
  unsigned char* const pages = guarded.memory();
  const std::size_t page = guarded.page();
  ASSERT_NE(pages, nullptr);
  // Varying bytes make a copy from the wrong offset show up in the comparison.
  for (std::size_t i = 0; i < page; ++i) pages[i] = static_cast<unsigned char>(i);

  struct Case {
    const char* name;
    const void* from;
    std::size_t size;
    std::size_t expected;
  };
  // The crossing case starts five bytes before the boundary and asks for 16, so exactly 5 must be
  // read. A partial read is reported by its count, and an unreadable start gives 0.
  const Case cases[] = {
      {"readable", pages, 16, 16},
      {"crossing into a protected page", pages + page - 5, 16, 5},
      {"protected", pages + page, 16, 0},
      {"null", nullptr, 16, 0},
      {"nothing asked", pages, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char out[16] = {};
    EXPECT_EQ(read_memory(c.from, out, c.size), c.expected);
    // memcmp needs valid pointers even for zero bytes, so the null case compares the buffer with
    // itself.
    EXPECT_EQ(std::memcmp(out, c.from == nullptr ? out : c.from, c.expected), 0);
  }
}

TEST(Process, FileDateIsTheLocalLastWriteDay) {
  const fixtures::TempFolder temp;
  const auto path = temp.path() / "dated.txt";
  // The temporary stream closes at the end of the statement. A later flush would replace the write
  // time set below.
  std::ofstream(path) << "x";
  // Noon UTC, 2021-03-04, so that any time zone keeps a nearby day.
  const std::time_t when = 1614859200;
  ASSERT_TRUE(set_write_time(path, when));
  // Taken in the machine's own time zone, as the function under test should do, and copied because
  // localtime returns shared storage.
  const tm expected = *std::localtime(&when);

  LocalDate date;
  ASSERT_TRUE(file_last_write_date(path.string().c_str(), date));
  // tm counts years from 1900 and months from 0.
  EXPECT_EQ(date.year, expected.tm_year + 1900);
  EXPECT_EQ(date.month, expected.tm_mon + 1);
  EXPECT_EQ(date.day, expected.tm_mday);

  std::filesystem::remove(path);
  EXPECT_FALSE(file_last_write_date(path.string().c_str(), date));
}

std::string contents(const std::filesystem::path& path) {
  // Binary mode keeps line ends and NUL bytes as they are in the file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Process, AppendToFileAddsToAnExistingFileOnly) {
  const fixtures::TempFolder temp;
  const auto log = temp.path() / "crash.log";
  std::ofstream(log, std::ios::binary) << "before\n";
  EXPECT_TRUE(append_to_file(log.string().c_str(), "one\n", 4));
  // The length decides, not the NUL: three letters, the NUL and five more letters make 9 bytes.
  EXPECT_TRUE(append_to_file(log.string().c_str(), "two\0three", 9));
  EXPECT_TRUE(append_to_file(log.string().c_str(), "", 0));
  // The 7 bytes already there plus 4, 9 and 0 make 20. The count is given because the literal
  // would otherwise end at its inner NUL.
  EXPECT_EQ(contents(log), std::string("before\none\ntwo\0three", 20));

  const auto missing = temp.path() / "missing.log";
  EXPECT_FALSE(append_to_file(missing.string().c_str(), "x", 1));
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A folder cannot be appended to.
  EXPECT_FALSE(append_to_file(temp.path().string().c_str(), "x", 1));
#if !defined(_WIN32)
  // A link planted where the log should be is not followed (making one on Windows needs a
  // privilege the tests do not have).
  std::filesystem::create_symlink(log, temp.path() / "link.log");
  EXPECT_FALSE(append_to_file((temp.path() / "link.log").string().c_str(), "x", 1));
  EXPECT_EQ(contents(log).size(), 20u);
#endif
}

TEST(DynamicLibrary, LoadsFindsAndFreesWithTheLoadersCodes) {
  ModuleEntry helpers;
  ASSERT_TRUE(find_module_containing(reinterpret_cast<const void*>(&fault_write), helpers));
  // The library is already loaded, so loading it by this path must lead to the same module, and
  // the looked-up function must equal &fault_write.
  const std::wstring path = std::filesystem::path(helpers.path).wstring();
  LibraryHandle module = nullptr;
  std::string text;
  ASSERT_EQ(load_library(path, module, text), kErrorSuccess) << text;
  // Starts at 1 so that a successful lookup has to write the success code itself.
  ErrorCode error = 1;
  EXPECT_EQ(get_proc_address(module, "fault_write", error), reinterpret_cast<void*>(&fault_write));
  EXPECT_EQ(error, kErrorSuccess);
  EXPECT_EQ(get_proc_address(module, "no_such_function", error), nullptr);
  EXPECT_EQ(error, kErrorProcNotFound);
  EXPECT_EQ(get_proc_address(nullptr, "fault_write", error), nullptr);
  EXPECT_EQ(error, kErrorInvalidHandle);
  EXPECT_EQ(free_library(module, text), kErrorSuccess);
  EXPECT_EQ(free_library(nullptr, text), kErrorInvalidHandle);

  const auto folder = fixtures::make_temp_folder("dynamic_library_test");
  // This file exists but is no library, which must give a different code from a missing file.
  std::ofstream(folder / "junk.dll") << "not a module";
  const struct {
    std::filesystem::path file;
    ErrorCode code;
  } failures[] = {
      {folder / "missing.dll", kErrorModNotFound},
      {folder, kErrorModNotFound},
      {folder / "junk.dll", kErrorBadExeFormat},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.file.string());
    EXPECT_EQ(load_library(f.file.wstring(), module, text), f.code);
    // A failed load must leave a null handle, even though the variable was used for a successful
    // load earlier.
    EXPECT_EQ(module, nullptr);
    EXPECT_FALSE(text.empty());
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brimvault::platform
