// The installed tree and the Debian package, as a farm gets them: `cmake --install` into one
// temp prefix, the package built by CPack and extracted into another, and a frame of the
// installed example scene rendered from each with the build and source trees hidden under an
// empty mount, read back and compared by pixels with the build tree's own.
#include <gtest/gtest.h>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kBuildFolder = BRIMVAULT_BUILD_FOLDER;
const fs::path kSourceFolder = BRIMVAULT_SOURCE_FOLDER;

// `text` as one word for the shell.
std::string shell_word(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Runs a shell command line; returns its stdout and stderr, and its status in `status`.
std::string shell(const std::string& command, int& status) {
  std::string text;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return text;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  status = ::pclose(pipe);
  return text;
}

// `words` as one shell command line.
std::string command(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + shell_word(word);
  return line;
}

bool is_elf(const fs::path& file) {
  const std::string head = fixtures::read_file(file).substr(0, 4);
  return head ==
         "\x7f"
         "ELF";
}

// The program that runs `args` with the source and build trees hidden under empty mounts, in a
// mount namespace of its own (a user namespace too when this is not root).
std::vector<std::string> hidden(const std::vector<std::string>& args) {
  std::vector<std::string> hidden = {"/usr/bin/unshare", "--mount"};
  if (::geteuid() != 0) hidden.push_back("--map-root-user");
  hidden.insert(hidden.end(),
                {"/bin/sh", "-c",
                 "mount -t tmpfs none " + shell_word(kSourceFolder.string()) + " && { [ ! -d " +
                     shell_word(kBuildFolder.string()) + " ] || mount -t tmpfs none " +
                     shell_word(kBuildFolder.string()) + "; } && exec \"$@\"",
                 "sh"});
  hidden.insert(hidden.end(), args.begin(), args.end());
  return hidden;
}

class Installed : public ::testing::Test {
 protected:
  // Renders frame 1 of the example scene with `worker`; returns the beauty image's path.
  fs::path render_demo_frame(const std::string& name, const fs::path& worker, const fs::path& scene,
                             bool hide) {
    const fs::path drive = folder_ / (name + "-drive");
    fs::create_directories(drive);
    std::vector<std::string> args = {
        worker.string(), "render", scene.string(),
        "--frames",      "1",      "--camera",
        "Camera01",      "--json", (folder_ / (name + ".json")).string()};
    Launch launch;
    launch.args = hide ? hidden(args) : args;
    launch.tmp = folder_ / (name + "-tmp");
    fs::create_directories(launch.tmp);
    launch.environment["BRIMVAULT_DRIVES"] = "C=" + drive.string();
    launch.output = folder_ / (name + ".log");
    launch.errorsToOutput = true;
    EXPECT_EQ(execute(launch), 0) << name << ":\n" << fixtures::read_file(*launch.output);
    const nlohmann::json report =
        nlohmann::json::parse(fixtures::read_file(folder_ / (name + ".json")), nullptr, false);
    EXPECT_EQ(report.value("/totals/done"_json_pointer, -1), 1) << name;
    return drive / "brimvault" / "out" / "demo" / "beauty0001.exr";
  }

  // The checks of one installed tree under `prefix`, with frame 1 compared to `reference`.
  void check_tree(const std::string& name, const fs::path& prefix, const fs::path& reference) {
    SCOPED_TRACE(name);
    const std::string build = kBuildFolder.string();
    std::size_t elves = 0;
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(fixtures::read_file(entry.path()).find(build), std::string::npos)
          << entry.path() << " names the build folder";
      if (!is_elf(entry.path())) continue;
      ++elves;
      int status = 0;
      const std::string dynamic = shell("readelf -d " + shell_word(entry.path().string()), status);
      ASSERT_EQ(status, 0) << dynamic;
      for (std::size_t at = dynamic.find("path: ["); at != std::string::npos;
           at = dynamic.find("path: [", at + 1)) {
        const std::string paths = dynamic.substr(at + 7, dynamic.find(']', at) - at - 7);
        EXPECT_TRUE(paths.starts_with("$ORIGIN") && paths.find(":/") == std::string::npos)
            << entry.path() << ": " << paths;
      }
    }
    EXPECT_EQ(elves, 6u) << "two programs, three libraries and the module";

    int status = 0;
    const std::string worker = (prefix / "bin" / "brimvault-worker").string();
    const std::string host = (prefix / "bin" / "brimvault-host").string();
    EXPECT_EQ(shell(shell_word(worker) + " --version", status),
              "brimvault-worker " + version_ + "\n");
    EXPECT_EQ(shell(shell_word(host) + " --version", status), "brimvault-host " + version_ + "\n");
    const std::string modules = shell(shell_word(host) + " --list-plugins", status);
    EXPECT_EQ(status, 0) << modules;
    EXPECT_TRUE(
        modules.starts_with((prefix / "lib/brimvault/plugins/Brimvault.so").string() + ": "))
        << modules;

    const fs::path image = render_demo_frame(
        name, worker, prefix / "share/brimvault/examples/scenes/demo.max", hide_trees_);
    const OIIO::ImageBuf got(image.string());
    const OIIO::ImageBuf want(reference.string());
    const auto compared = OIIO::ImageBufAlgo::compare(got, want, 0.0f, 0.0f);
    EXPECT_FALSE(compared.error) << image << ": " << got.geterror();
    EXPECT_EQ(compared.nfail, 0u) << image;
  }

  fixtures::TempFolder temp_;
  const fs::path folder_ = temp_.path();
  std::string version_;
  bool hide_trees_ = false;
};

TEST_F(Installed, TheInstalledTreeAndThePackageRenderWithNothingOfTheBuildTree) {
  int status = 0;
  const std::string build = shell_word(kBuildFolder.string());
  version_ = shell(shell_word(BRIMVAULT_WORKER) + " --version", status);
  ASSERT_TRUE(version_.starts_with("brimvault-worker ")) << version_;
  version_ = version_.substr(17, version_.size() - 18);

  const fs::path installed = folder_ / "installed";
  const std::string install =
      shell("cmake --install " + build + " --prefix " + shell_word(installed.string()), status);
  ASSERT_EQ(status, 0) << install;
  const fs::path packages = folder_ / "packages";
  const std::string cpack =
      shell("cpack -G DEB --config " + shell_word((kBuildFolder / "CPackConfig.cmake").string()) +
                " -B " + shell_word(packages.string()),
            status);
  ASSERT_EQ(status, 0) << cpack;
  const fs::path deb = packages / ("brimvault_" + version_ + "_amd64.deb");
  ASSERT_TRUE(fs::exists(deb)) << cpack;
  const std::string fields =
      shell("dpkg-deb -f " + shell_word(deb.string()) + " Version Depends", status);
  EXPECT_NE(fields.find("Version: " + version_ + "\n"), std::string::npos) << fields;
  // The dependencies came from the libraries' own packages, OpenImageIO's among them.
  EXPECT_NE(fields.find("libopenimageio"), std::string::npos) << fields;
  EXPECT_NE(fields.find("libc6 (>="), std::string::npos) << fields;
  const fs::path extracted = folder_ / "extracted";
  const std::string unpacked = shell(
      "dpkg-deb -x " + shell_word(deb.string()) + " " + shell_word(extracted.string()), status);
  ASSERT_EQ(status, 0) << unpacked;

  const fs::path reference = render_demo_frame("build", BRIMVAULT_WORKER,
                                               kSourceFolder / "examples/scenes/demo.max", false);
  // Without the right to mount, the trees stay visible and only the checks of the files hold.
  shell(command(hidden({"/bin/true"})), status);
  hide_trees_ = status == 0;
  if (!hide_trees_) std::fprintf(stderr, "cannot hide the trees under a mount here\n");
  check_tree("installed", installed, reference);
  check_tree("package", extracted / "usr", reference);
}

}  // namespace
}  // namespace brimvault::e2e
