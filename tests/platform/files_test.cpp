/*
 * Runs the file functions of brimvault::platform against a real temporary folder, which the
 * fixture also makes reachable as a drive and as a network share. A test lays out files with the
 * standard library under their native names, calls the function under test, often with the Windows
 * form of the path, and reads the outcome back the native way. Failures are checked by the Windows
 * error code and by what must not have changed: old contents, output arguments or the list of
 * names in the folder. The last tests cover the message texts of the codes.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/error_codes.h"
#include "tests/support/fixtures/os.h"
#include "tests/support/fixtures/temp_folder.h"

namespace bp = brimvault::platform;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR LF and NUL bytes as they are on disk. A file that cannot be opened also
// reads as empty, so a test that expects no contents shows by other means that the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// test goes on to use it. Existing contents are dropped.
void write_all(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A temp folder's "q" as drive Q: and its "share" as the share \\farm\share. On Windows,
// where there is no drive table, on_q() and share() name the folders by their own paths.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_ / "q");
    fs::create_directory(root_ / "share");
#if !defined(_WIN32)
    // One root is given without a closing slash and one with it; both must join to the rest of a
    // path with a single slash. For a temp folder /t the value is Q=/t/q;\\farm\share=/t/share/.
    const std::string drives =
        "Q=" + (root_ / "q").string() + ";\\\\farm\\share=" + (root_ / "share").string() + "/";
    brimvault::fixtures::set_env("BRIMVAULT_DRIVES", drives);
#endif
  }
  void TearDown() override {
    brimvault::fixtures::unset_env("BRIMVAULT_DRIVES");
    // Read-only files would stay behind on Windows.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
      // Done before the iterator moves on, so a folder that AccessDeniedFolderGives5 left without
      // permissions is opened up before the iterator tries to enter it. Errors are ignored, since
      // this only prepares the folder for removal.
      fs::permissions(entry.path(), fs::perms::owner_all, ignored);
    }
  }
  // The native name, for laying out files and checking them. `rest` brings its own leading slash,
  // or is empty for the folder itself.
  std::string q(const std::string& rest) const {
    return (root_ / "q").string() + rest;
  }
#if defined(_WIN32)
  std::wstring on_q(const std::wstring& rest) const {
    return (root_ / "q").wstring() + rest;
  }
  std::wstring share(const std::wstring& rest) const {
    return (root_ / "share").wstring() + rest;
  }
#else
  std::wstring on_q(const std::wstring& rest) const {
    return L"Q:" + rest;
  }
  std::wstring share(const std::wstring& rest) const {
    return L"\\\\farm\\share" + rest;
  }
#endif

  const brimvault::fixtures::TempFolder temp_;
  const fs::path root_ = temp_.path();
};

#if !defined(_WIN32)
TEST_F(FilesTest, MapsWindowsPathsThroughTheDriveTable) {
  const std::string share = (root_ / "share").string();
  const struct {
    std::wstring path;
    bp::ErrorCode code;
    std::string native;
  } cases[] = {
      {L"Q:\\out\\a.exr", 0, q("/out/a.exr")},
      {L"q:/out//a.exr", 0, q("/out/a.exr")},
      {L"Q:", 0, q("")},
      {L"Q:\\", 0, q("")},
      {L"Q:\\out\\", 0, q("/out/")},
      {L"Q:\\a\\..\\..\\..\\b", 0, q("/b")},  // never above the mapped root
      {L"\\\\farm\\share\\x\\y.png", 0, share + "/x/y.png"},
      {L"//FARM/Share/x", 0, share + "/x"},
      {L"/plain/posix", 0, "/plain/posix"},
      {L"rel\\dir/x", 0, "rel/dir/x"},
      {L"Q:\\caf\u00e9", 0, q("/caf\xc3\xa9")},
      {L"Z:\\out\\a.exr", bp::kErrorPathNotFound, ""},
      {L"\\\\other\\share\\x", bp::kErrorBadNetPath, ""},
      {L"\\\\farm\\nope\\x", bp::kErrorBadNetName, ""},
      {L"\\\\farm", bp::kErrorInvalidName, ""},
      {L"\\\\farm\\", bp::kErrorInvalidName, ""},
      {L"Q:\\a?b", bp::kErrorInvalidName, ""},
      {L"Q:\\a*b", bp::kErrorInvalidName, ""},
      {L"Q:\\a\\b:c", bp::kErrorInvalidName, ""},
      {L"/tmp/a<b", bp::kErrorInvalidName, ""},
      {std::wstring(L"Q:\\a\0b", 6), bp::kErrorInvalidName, ""},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), bp::kErrorInvalidName, ""},
      {L"", bp::kErrorPathNotFound, ""},
  };
  for (const auto& c : cases) {
    // Starts with other text, so that a failing call that leaves its output untouched is noticed.
    std::string native = "stale";
    EXPECT_EQ(bp::native_path(c.path, native), c.code) << bp::system_message(c.code);
    EXPECT_EQ(native, c.native);
  }
}

#endif

TEST_F(FilesTest, AttributesOfFilesFoldersAndMissingPaths) {
  write_all(q("/a.txt"), "12345");
  bp::FileAttributes attributes;
  ASSERT_EQ(bp::get_file_attributes(on_q(L"\\a.txt"), attributes), 0);
  EXPECT_FALSE(attributes.is_directory);
  EXPECT_EQ(attributes.size, 5u);
  EXPECT_GT(attributes.last_write_time, 0);
  ASSERT_EQ(bp::get_file_attributes(share(L""), attributes), 0);
  EXPECT_TRUE(attributes.is_directory);

  // A missing last part gives "file not found"; a missing folder on the way gives "path not
  // found", and so does a plain file used as a folder, as in \a.txt\inside. An unknown server is
  // told apart from an unknown drive.
  const struct {
    std::wstring path;
    bp::ErrorCode code;
    bool wine_differs;  // Wine answers 2 for a missing drive and 66 for a missing server
  } failures[] = {
      {on_q(L"\\missing.txt"), bp::kErrorFileNotFound, false},
      {on_q(L"\\missing\\a.txt"), bp::kErrorPathNotFound, false},
      {on_q(L"\\a.txt\\inside"), bp::kErrorPathNotFound, false},
      {L"Y:\\a.txt", bp::kErrorPathNotFound, true},
      {on_q(L"\\a?b"), bp::kErrorInvalidName, false},
      {L"\\\\server\\share\\a.txt", bp::kErrorBadNetPath, true},
  };
  for (const auto& f : failures) {
    if (f.wine_differs && brimvault::fixtures::under_wine()) continue;
    EXPECT_EQ(bp::get_file_attributes(f.path, attributes), f.code);
    // The code is both returned and kept for last_error, so it is compared before another call can
    // replace it.
    EXPECT_EQ(bp::last_error(), f.code);
  }
}

TEST_F(FilesTest, ReadsWholePlainFilesAndRefusesAllElseWithoutWaiting) {
  // The length is given because the text holds a NUL, at which the constructor would otherwise
  // stop after one byte.
  const std::string bytes("a\0b\r\n\xff", 6);
  write_all(q("/a.bin"), bytes);
  write_all(q("/empty"), "");
  std::string contents = "stale";
  // The limit is inclusive: 6 bytes fit a limit of 6, and an empty file fits a limit of 0.
  EXPECT_EQ(bp::read_whole_file(on_q(L"\\a.bin"), 6, contents), 0);
  EXPECT_EQ(contents, bytes);
  EXPECT_EQ(bp::read_whole_file(on_q(L"\\empty"), 0, contents), 0);
  EXPECT_EQ(contents, "");

  std::vector<std::wstring> refused = {on_q(L"")};
#if !defined(_WIN32)
  // Neither may hold the read: a FIFO without a writer, a device without an end.
  ASSERT_EQ(::mkfifo(q("/pipe").c_str(), 0600), 0);
  refused.push_back(on_q(L"\\pipe"));
  refused.push_back(L"/dev/zero");
#endif
  const struct {
    std::wstring path;
    bp::ErrorCode code;
  } failures[] = {
      {on_q(L"\\a.bin"), bp::kErrorFileTooLarge},  // one byte over the limit of 5 below
      {on_q(L"\\missing.txt"), bp::kErrorFileNotFound},
      {on_q(L"\\missing\\a.txt"), bp::kErrorPathNotFound},
      {on_q(L"\\a?b"), bp::kErrorInvalidName},
  };
  for (const auto& f : failures) {
    contents = "stale";
    EXPECT_EQ(bp::read_whole_file(f.path, 5, contents), f.code);
    EXPECT_EQ(bp::last_error(), f.code);
    EXPECT_EQ(contents, "");
  }
  for (const auto& path : refused) {
    contents = "stale";
    // With a limit of 1048576 bytes, the folder, pipe or device is refused for what it is and not
    // for its size.
    EXPECT_EQ(bp::read_whole_file(path, 1 << 20, contents), bp::kErrorBadFileType);
    EXPECT_EQ(contents, "");
  }
}

#if !defined(_WIN32)
TEST_F(FilesTest, AccessDeniedFolderGives5) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission bits deny nothing";
  fs::create_directory(q("/locked"));
  write_all(q("/locked/a.txt"), "x");
  fs::permissions(q("/locked"), fs::perms::none);
  bp::FileAttributes attributes;
  // The folder cannot be searched, so whether a.txt exists is unknown; the answer must be denied
  // access and not a missing file.
  EXPECT_EQ(bp::get_file_attributes(on_q(L"\\locked\\a.txt"), attributes), bp::kErrorAccessDenied);
  EXPECT_EQ(bp::system_message(bp::kErrorAccessDenied), "Access is denied.\r\n");
}
#endif

// Only the last part of a path is made, so \a\b fails while \a is missing. A name already taken
// gives the same code whether a folder or a plain file holds it.
TEST_F(FilesTest, CreateDirectoryMakesOneFolder) {
  EXPECT_EQ(bp::create_directory(on_q(L"\\out")), 0);
  EXPECT_TRUE(fs::is_directory(q("/out")));
  EXPECT_EQ(bp::create_directory(on_q(L"\\out")), bp::kErrorAlreadyExists);
  write_all(q("/file"), "x");
  EXPECT_EQ(bp::create_directory(on_q(L"\\file")), bp::kErrorAlreadyExists);
  EXPECT_EQ(bp::create_directory(on_q(L"\\a\\b")), bp::kErrorPathNotFound);
  if (!brimvault::fixtures::under_wine()) {
    EXPECT_EQ(bp::create_directory(L"Y:\\a"), bp::kErrorPathNotFound);
  }
}

// Identity counts, not contents: a.txt and b.txt hold the same bytes and are still two files. A
// file that does not exist is not the same as anything, not even itself.
TEST_F(FilesTest, SameFileKnowsOneFileByEachOfItsNames) {
  write_all(q("/a.txt"), "same bytes");
  write_all(q("/b.txt"), "same bytes");
  EXPECT_TRUE(bp::same_file(on_q(L"\\a.txt"), on_q(L"\\a.txt")));
  EXPECT_TRUE(bp::same_file(on_q(L"\\a.txt"), fs::path(q("/a.txt")).wstring()));
  EXPECT_FALSE(bp::same_file(on_q(L"\\a.txt"), on_q(L"\\b.txt")));
  EXPECT_FALSE(bp::same_file(on_q(L"\\a.txt"), on_q(L"\\missing.txt")));
  EXPECT_FALSE(bp::same_file(on_q(L"\\missing.txt"), on_q(L"\\missing.txt")));
}

TEST_F(FilesTest, DeleteFile) {
  write_all(q("/a.txt"), "x");
  fs::create_directory(q("/dir"));
  EXPECT_EQ(bp::delete_file(on_q(L"\\a.txt")), 0);
  EXPECT_FALSE(fs::exists(q("/a.txt")));
  EXPECT_EQ(bp::delete_file(on_q(L"\\a.txt")), bp::kErrorFileNotFound);
  EXPECT_EQ(bp::delete_file(on_q(L"\\no\\a.txt")), bp::kErrorPathNotFound);
  EXPECT_EQ(bp::delete_file(on_q(L"\\dir")), bp::kErrorAccessDenied);
}

TEST_F(FilesTest, APrivateFileIsCreatedWrittenAndEmptiedWhenOpenedAgain) {
  const std::string path = q("/private.log");
  // The second text is shorter, so leftovers would show: written over the first without emptying
  // the file, it would read "second longer text".
  for (const char* text : {"first, longer text", "second"}) {
    bp::FileHandle file = bp::kNoFile;
    ASSERT_EQ(bp::open_private_file(path, file), bp::kErrorSuccess);
    EXPECT_EQ(bp::write_file(file, text), bp::kErrorSuccess);
    bp::close_file(file);
    EXPECT_EQ(read_all(path), text);
  }
#if !defined(_WIN32)
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits beside the nine permission bits, so none of
  // those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
#endif
  bp::FileHandle file = bp::kNoFile;
  EXPECT_EQ(bp::open_private_file(q("/missing/private.log"), file), bp::kErrorPathNotFound);
  EXPECT_EQ(file, bp::kNoFile);
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// create_replacement_file opens a second file beside the target, and write_file fills that one; a
// commit gives it the target's name and a discard removes it. Until the commit the target keeps
// its old contents. One ReplacementFile can be used again after either ending.
TEST_F(FilesTest, AReplacementTakesItsNameOnlyWhenCommittedAndADiscardLeavesNothing) {
  const std::string path = q("/frame.exr");
  write_all(path, "older");
  bp::ReplacementFile replacement;
  ASSERT_EQ(bp::create_replacement_file(path, replacement), bp::kErrorSuccess);
  ASSERT_EQ(bp::write_file(replacement.file, "newer"), bp::kErrorSuccess);
  EXPECT_EQ(read_all(path), "older");
  // Two names: frame.exr and the file being written, which stands in the same folder.
  EXPECT_EQ(names_in(root_ / "q").size(), 2u);
  ASSERT_EQ(bp::commit_replacement_file(replacement), bp::kErrorSuccess);
  EXPECT_EQ(read_all(path), "newer");

  ASSERT_EQ(bp::create_replacement_file(path, replacement), bp::kErrorSuccess);
  ASSERT_EQ(bp::write_file(replacement.file, "never seen"), bp::kErrorSuccess);
  bp::discard_replacement_file(replacement);
  EXPECT_EQ(read_all(path), "newer");
  EXPECT_EQ(names_in(root_ / "q"), std::vector<std::string>{"frame.exr"});

  // The target need not exist beforehand, and committing without a write leaves an empty file.
  ASSERT_EQ(bp::create_replacement_file(q("/fresh.exr"), replacement), bp::kErrorSuccess);
  ASSERT_EQ(bp::commit_replacement_file(replacement), bp::kErrorSuccess);
  EXPECT_EQ(read_all(q("/fresh.exr")), "");

  // Refused up front: what a write could not replace, and a missing folder.
  fs::create_directory(root_ / "q" / "folder.exr");
  write_all(q("/locked.exr"), "locked");
  fs::permissions(root_ / "q" / "locked.exr", fs::perms::owner_read);
  const struct {
    std::string path;
    bp::ErrorCode code;
  } refusals[] = {{q("/folder.exr"), bp::kErrorAccessDenied},
                  {q("/locked.exr"), bp::kErrorAccessDenied},
                  {q("/missing/frame.exr"), bp::kErrorPathNotFound}};
  for (const auto& refusal : refusals) {
    EXPECT_EQ(bp::create_replacement_file(refusal.path, replacement), refusal.code) << refusal.path;
    // A refusal must leave no handle either, or a caller could go on to write to a stale one.
    EXPECT_EQ(replacement.file, bp::kNoFile);
  }
  EXPECT_EQ(read_all(q("/locked.exr")), "locked");
  // The exact list shows that neither the commits nor the refusals left a temporary name behind.
  EXPECT_EQ(names_in(root_ / "q"),
            (std::vector<std::string>{"folder.exr", "frame.exr", "fresh.exr", "locked.exr"}));
}

TEST_F(FilesTest, AWholeCopyReplacesTheTargetOrLeavesEverythingAsItWas) {
  const std::string bytes("frame\0data\xff", 11);
  write_all(q("/src.exr"), bytes);
  // The old target has 16 bytes and the new contents 11, so a copy that merely wrote over the
  // start would leave 5 old bytes at the end.
  write_all(q("/dst.exr"), "older and longer");
  ASSERT_EQ(bp::copy_file_whole(on_q(L"\\src.exr"), on_q(L"\\dst.exr")), bp::kErrorSuccess);
  EXPECT_EQ(read_all(q("/dst.exr")), bytes);
  // The copy carries the source's write time, not the time of copying.
  EXPECT_EQ(fs::last_write_time(q("/dst.exr")), fs::last_write_time(q("/src.exr")));
  ASSERT_EQ(bp::copy_file_whole(on_q(L"\\src.exr"), share(L"\\new.exr")), bp::kErrorSuccess);
  EXPECT_EQ(read_all(root_ / "share" / "new.exr"), bytes);

  fs::create_directory(q("/dir"));
  // A folder is denied both as the target and as the source. No case may touch dst.exr or leave a
  // file behind, which the checks after the loop show.
  const struct {
    std::wstring from;
    std::wstring to;
    bp::ErrorCode code;
  } failures[] = {
      {on_q(L"\\missing.exr"), on_q(L"\\dst.exr"), bp::kErrorFileNotFound},
      {on_q(L"\\src.exr"), on_q(L"\\no\\dst.exr"), bp::kErrorPathNotFound},
      {on_q(L"\\src.exr"), on_q(L"\\dir"), bp::kErrorAccessDenied},
      {on_q(L"\\dir"), on_q(L"\\dst.exr"), bp::kErrorAccessDenied},
  };
  for (const auto& failure : failures) {
    EXPECT_EQ(bp::copy_file_whole(failure.from, failure.to), failure.code)
        << bp::system_message(failure.code);
  }
  EXPECT_EQ(read_all(q("/dst.exr")), bytes);
  EXPECT_EQ(names_in(root_ / "q"), (std::vector<std::string>{"dir", "dst.exr", "src.exr"}));
}

#if !defined(_WIN32)
TEST_F(FilesTest, AWholeCopyReplacesALinkAndNeverShowsAPartialFile) {
  // A link planted at the target is replaced; what it leads to keeps its contents.
  write_all(q("/src.exr"), "rendered");
  write_all(q("/victim"), "keep");
  ASSERT_EQ(::symlink(q("/victim").c_str(), q("/dst.exr").c_str()), 0);
  ASSERT_EQ(bp::copy_file_whole(on_q(L"\\src.exr"), on_q(L"\\dst.exr")), bp::kErrorSuccess);
  EXPECT_FALSE(fs::is_symlink(q("/dst.exr")));
  EXPECT_EQ(read_all(q("/dst.exr")), "rendered");
  EXPECT_EQ(read_all(q("/victim")), "keep");

  // A file size limit stops the copy half way: the write fails, or, with SIGXFSZ at its
  // default, the process dies there, as a host killed mid-copy would.
  write_all(q("/big.exr"), std::string(1 << 20, 'x'));
  // By now dst.exr is a plain file and no longer the link, so this does not write through to the
  // victim.
  write_all(q("/dst.exr"), "older");
  // The failed copy goes first, because its check needs an exact list of names, and a killed child
  // has no chance to remove its unfinished file.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "failed");
    // The limits and the signal action are set in a child, so that the test program keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit none{0, 0};
      // 65536 bytes, a sixteenth of big.exr. A write beyond the limit raises SIGXFSZ; where that
      // is ignored, the write fails instead and the copy can report it.
      const rlimit small{1 << 16, 1 << 16};
      ::setrlimit(RLIMIT_CORE, &none);
      ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
      ::setrlimit(RLIMIT_FSIZE, &small);
      ::_exit(bp::copy_file_whole(on_q(L"\\big.exr"), on_q(L"\\dst.exr")) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_EQ(names_in(root_ / "q"),
                (std::vector<std::string>{"big.exr", "dst.exr", "src.exr", "victim"}));
    }
    EXPECT_EQ(read_all(q("/dst.exr")), "older");
  }
}
#endif

#if !defined(_WIN32)
// Whatever stands at the path in place of a plain file of the user's is refused, and what it
// leads to is left as it was; an older file of the user's is made private before it is emptied.
TEST_F(FilesTest, APrivateFileNeverFollowsALinkNorOpensAnythingButAPlainFileOfTheUsers) {
  const std::string victim = q("/victim");
  const struct {
    const char* name;
    void (*plant)(const std::string& path, const std::string& victim);
    bool opens;
  } cases[] = {
      {"a symbolic link",
       [](const std::string& p, const std::string& v) { ::symlink(v.c_str(), p.c_str()); }, false},
      {"a dangling symbolic link",
       [](const std::string& p, const std::string& v) {
         ::symlink((v + "-new").c_str(), p.c_str());
       },
       false},
      {"a hard link",
       [](const std::string& p, const std::string& v) { ::link(v.c_str(), p.c_str()); }, false},
      {"a FIFO", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); },
       false},
      {"a folder", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); },
       false},
      {"an older file of the user's, 0644",
       [](const std::string& p, const std::string&) {
         // The mode is set afterwards by chmod, since the umask also has a say in the mode of a
         // new file.
         write_all(p, "older");
         ::chmod(p.c_str(), 0644);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(victim, "keep");
    const std::string path = q("/planted.log");
    c.plant(path, victim);
    bp::FileHandle file = bp::kNoFile;
    const bp::ErrorCode code = bp::open_private_file(path, file);
    if (c.opens) {
      ASSERT_EQ(code, bp::kErrorSuccess);
      bp::close_file(file);
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(read_all(path), "");
    } else {
      EXPECT_EQ(code, bp::kErrorAccessDenied);
      EXPECT_EQ(file, bp::kNoFile);
    }
    EXPECT_EQ(read_all(victim), "keep");
    // Creating a file through the dangling link would have made this one, so it must still be
    // missing.
    EXPECT_FALSE(fs::exists(victim + "-new"));
    // Removes a link itself, not what it leads to, and frees the name for the next case.
    fs::remove(path);
  }
  // Someone else's file in a shared folder: only root can plant one here.
  if (::geteuid() == 0) {
    const std::string path = q("/theirs.log");
    write_all(path, "theirs");
    // Root could open this file whatever its mode, so the refusal has to come from a look at the
    // owner.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    bp::FileHandle file = bp::kNoFile;
    EXPECT_EQ(bp::open_private_file(path, file), bp::kErrorAccessDenied);
    EXPECT_EQ(read_all(path), "theirs");
  }
}
#endif

TEST(SystemMessageTest, EnglishTextsWithLineEnd) {
  if (brimvault::fixtures::under_wine()) GTEST_SKIP() << "Wine has texts of its own";
  // The texts are those of Windows, closing CR LF included. Winsock codes such as 10054 go through
  // the same look-up as the file errors, and an unknown code such as 99999 gives an empty text,
  // not a substitute.
  const struct {
    bp::ErrorCode code;
    const char* text;
  } cases[] = {
      {2, "The system cannot find the file specified.\r\n"},
      {3, "The system cannot find the path specified.\r\n"},
      {53, "The network path was not found.\r\n"},
      {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
      {183, "Cannot create a file when that file already exists.\r\n"},
      {10054, "An existing connection was forcibly closed by the remote host.\r\n"},
      {10093, "Either the application has not called WSAStartup, or WSAStartup failed.\r\n"},
      {99999, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bp::system_message(c.code), c.text) << c.code;
}

// The codes are listed by hand, so a newly declared one is checked only once it is added here.
TEST(SystemMessageTest, EveryDeclaredCodeHasAMessage) {
  if (brimvault::fixtures::under_wine()) GTEST_SKIP() << "Wine lacks the Winsock texts";
  for (const bp::ErrorCode code : {bp::kErrorSuccess,         bp::kErrorFileNotFound,
                                   bp::kErrorPathNotFound,    bp::kErrorTooManyOpenFiles,
                                   bp::kErrorAccessDenied,    bp::kErrorInvalidHandle,
                                   bp::kErrorNotEnoughMemory, bp::kErrorNotReady,
                                   bp::kErrorGenFailure,      bp::kErrorSharingViolation,
                                   bp::kErrorBadNetPath,      bp::kErrorBadNetName,
                                   bp::kErrorFileExists,      bp::kErrorInvalidParameter,
                                   bp::kErrorDiskFull,        bp::kErrorInsufficientBuffer,
                                   bp::kErrorInvalidName,     bp::kErrorDirNotEmpty,
                                   bp::kErrorAlreadyExists,   bp::kErrorFilenameExcedRange,
                                   bp::kErrorInvalidFlags,    bp::kErrorNoUnicodeTranslation,
                                   bp::kErrorInvalidDrive,    bp::kErrorBadPathname,
                                   bp::kErrorBadFileType,     bp::kErrorFileTooLarge}) {
    EXPECT_FALSE(bp::system_message(code).empty()) << code;
  }
  for (const int code :
       {bp::kWsaEintr,           bp::kWsaEbadf,           bp::kWsaEacces,
        bp::kWsaEfault,          bp::kWsaEinval,          bp::kWsaEmfile,
        bp::kWsaEwouldblock,     bp::kWsaEinprogress,     bp::kWsaEalready,
        bp::kWsaEnotsock,        bp::kWsaEmsgsize,        bp::kWsaEprototype,
        bp::kWsaEprotonosupport, bp::kWsaEsocktnosupport, bp::kWsaEafnosupport,
        bp::kWsaEaddrinuse,      bp::kWsaEaddrnotavail,   bp::kWsaEnetdown,
        bp::kWsaEnetunreach,     bp::kWsaEnetreset,       bp::kWsaEconnaborted,
        bp::kWsaEconnreset,      bp::kWsaEnobufs,         bp::kWsaEisconn,
        bp::kWsaEnotconn,        bp::kWsaEshutdown,       bp::kWsaEtimedout,
        bp::kWsaEconnrefused,    bp::kWsaEhostunreach,    bp::kWsaNotInitialised}) {
    EXPECT_FALSE(bp::system_message(static_cast<bp::ErrorCode>(code)).empty()) << code;
  }
}

}  // namespace
