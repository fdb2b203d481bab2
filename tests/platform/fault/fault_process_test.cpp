#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "fault_helpers.h"
#include "platform/process.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::platform {
namespace {

TEST(Process, ExecutableIsThisProgram) {
  char path[kModulePathCapacity];
  const std::size_t n = executable_path(path, sizeof path);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::strlen(path), n);
  EXPECT_EQ(std::filesystem::path(path).filename(), "platform_fault_test");

  char small[8];
  EXPECT_EQ(executable_path(small, sizeof small), 7u);
  EXPECT_EQ(std::string(small), std::string(path, 7));
}

TEST(Process, ModulesAreFoundByAddress) {
  const auto* code = reinterpret_cast<const void*>(&fault_write);
  ModuleEntry module;
  ASSERT_TRUE(find_module_containing(code, module));
  EXPECT_TRUE(std::filesystem::equivalent(module.path, FAULT_HELPERS_PATH));
  const auto address = reinterpret_cast<std::uintptr_t>(code);
  EXPECT_LE(module.base, address);
  EXPECT_LT(address - module.base, module.size);

  // The main program comes first, under the executable's path.
  struct First {
    int seen = 0;
    std::string path;
  } first;
  for_each_module(
      [](const ModuleEntry& entry, void* context) {
        auto& f = *static_cast<First*>(context);
        if (f.seen++ == 0) f.path = entry.path;
        return true;
      },
      &first);
  EXPECT_GT(first.seen, 2);
  EXPECT_EQ(std::filesystem::path(first.path).filename(), "platform_fault_test");

  // An address 4 GiB past the module's base must not be taken for it.
  ModuleEntry other;
  const auto wrapped = reinterpret_cast<const void*>(module.base + (std::uintptr_t{1} << 32) + 16);
  if (find_module_containing(wrapped, other)) {
    EXPECT_STRNE(other.path, module.path);
  }
  EXPECT_FALSE(find_module_containing(reinterpret_cast<const void*>(16), other));
}

TEST(Process, ReadMemoryStopsAtTheFirstUnreadableByte) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<unsigned char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  for (long i = 0; i < page; ++i) pages[i] = static_cast<unsigned char>(i);
  mprotect(pages + page, page, PROT_NONE);

  struct Case {
    const char* name;
    const void* from;
    std::size_t size;
    std::size_t expected;
  };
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
    EXPECT_EQ(std::memcmp(out, c.from == nullptr ? out : c.from, c.expected), 0);
  }
  munmap(pages, 2 * page);
}

TEST(Process, FileDateIsTheLocalLastWriteDay) {
  const fixtures::TempFolder temp;
  const auto path = temp.path() / "dated.txt";
  std::ofstream(path) << "x";
  // Noon UTC, 2021-03-04, so that any time zone keeps a nearby day.
  const std::time_t when = 1614859200;
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  tm expected{};
  localtime_r(&when, &expected);

  LocalDate date;
  ASSERT_TRUE(file_last_write_date(path.c_str(), date));
  EXPECT_EQ(date.year, expected.tm_year + 1900);
  EXPECT_EQ(date.month, expected.tm_mon + 1);
  EXPECT_EQ(date.day, expected.tm_mday);

  std::filesystem::remove(path);
  EXPECT_FALSE(file_last_write_date(path.c_str(), date));
}

}  // namespace
}  // namespace brimvault::platform
