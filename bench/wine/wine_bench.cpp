// Wine's cost: the same twenty 320x240 frames of the demo scene through `brimvault-worker
// render` with the Linux host, and with the Windows host and module under Wine (wine64 starting
// build-windows' brimvault-host.exe), side by side in one run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/ratio_main.h"
#include "bench/support/spawn.h"
#include "worker/host/startup.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 20;

// Wine's Z: drive is the Linux root: a path as the Windows programs see it.
std::string windows_form(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// A folder for the scene and its outputs, named in Windows form through Z: for both hosts.
const brimvault::worker::PrivateDir& folder() {
  static const brimvault::worker::PrivateDir made;
  static const bool set = [] {
    ::setenv("BRIMVAULT_DRIVES", "Z=/", 1);
    ::setenv("WINEPREFIX", BRIMVAULT_WINDOWS_BUILD "/wine-prefix", 1);
    ::setenv("WINEDEBUG", "-all", 1);
    return true;
  }();
  (void)set;
  return made;
}

fs::path scene() {
  std::ifstream in(fs::path(BRIMVAULT_EXAMPLE_SCENES) / "demo.max");
  nlohmann::json demo = nlohmann::json::parse(in);
  demo["render"]["width"] = 320;
  demo["render"]["height"] = 240;
  const std::string out = windows_form(folder().path());
  demo["render"]["output"] = out + "\\beauty.exr";
  demo["renderer"]["elements"][0]["output"] = out + "\\alpha.png";
  return folder().write_private_file("demo-320x240.max", demo.dump());
}

void run(const std::vector<std::string>& arguments) {
  const pid_t pid = brimvault::bench::spawn(arguments);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(arguments[0] + " failed");
  }
}

std::vector<std::string> render_job(const fs::path& scene_file, bool wine) {
  std::vector<std::string> job = {BRIMVAULT_WORKER,
                                  "render",
                                  windows_form(scene_file),
                                  "--frames",
                                  "1-" + std::to_string(kFrames),
                                  "--camera",
                                  "Camera01",
                                  "--quiet",
                                  "--json",
                                  (folder().path() / "report.json").string(),
                                  "--host-output",
                                  (folder().path() / "host.txt").string()};
  if (wine) {
    job.insert(job.end(), {"--host", "/usr/lib/wine/wine64", "--host-arg",
                           windows_form(BRIMVAULT_WINDOWS_BUILD "/bin/brimvault-host.exe")});
  }
  return job;
}

brimvault::bench::Comparison wine_cost() {
  const fs::path scene_file = scene();
  brimvault::bench::Comparison c{
      std::to_string(kFrames) + " frames 320x240: the Windows host under Wine / the Linux host",
      {"brimvault-worker render with brimvault-host.exe and Brimvault.dll under Wine",
       [scene_file] { run(render_job(scene_file, true)); }},
      {"the same with the Linux host (the alternative)",
       [scene_file] { run(render_job(scene_file, false)); }},
      0};
  c.rounds = 3;
  c.seconds_per_timing = 0;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const brimvault::bench::Comparison comparisons[] = {wine_cost()};
  return brimvault::bench::run_comparisons(argc, argv, comparisons);
}
