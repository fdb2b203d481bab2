/*
 * Runs shell commands for the Slurm tests, makes their input and checks their images. A path is
 * quoted with shell_word before it goes into a command that shell_output runs. scene_text and
 * output_problems have to agree on 32x24 pixels and on the beauty####.png names, which frame_file
 * forms. Nothing is kept between calls.
 */
#include "slurm_support.h"

#include <OpenImageIO/imageio.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
#include <thread>

#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::e2e::slurm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // `done` is asked before the clock, so it gets at least one try even with a zero limit, and a
  // slow call isn't cut short.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string shell_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

std::string shell_word(const std::string& text) {
  std::string word = "'";
  // A single quote can't be escaped within single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::string shell_word(const fs::path& path) {
  return shell_word(path.string());
}

std::string doc_script(const std::string& section) {
  const std::string doc = fixtures::read_file(BRIMVAULT_FARMS_DOC);
  const std::size_t start = doc.find("\n" + section + "\n");
  if (start == std::string::npos) return "";
  // From start + 1, so as not to find the section's own heading. In the last section this is npos,
  // and the loop still ends, as a failed find gives npos too and npos < npos is false.
  const std::size_t end = doc.find("\n## ", start + 1);
  for (std::size_t at = doc.find("```bash\n", start); at < end;
       at = doc.find("```bash\n", at + 1)) {
    const std::size_t body = at + 8;
    const std::size_t close = doc.find("\n```", body);
    if (close == std::string::npos) break;
    const std::string block = doc.substr(body, close + 1 - body);
    if (block.starts_with("#!/bin/bash\n")) return block;
  }
  return "";
}

std::string scene_text(int first, int last, int delay_ms) {
  nlohmann::json scene = nlohmann::json::parse(R"({
    "brimvaultScene": 1,
    "render": {"width": 32, "height": 24, "output": "C:\\out\\beauty.png"},
    "nodes": [
      {"name": "Ball", "type": "sphere", "radius": 10, "color": [0.8, 0.2, 0.1]},
      {"name": "Key", "type": "light", "position": [50, -50, 80]},
      {"name": "Camera01", "type": "camera", "position": [0, -80, 30]}
    ]
  })");
  scene["frames"] = nlohmann::json::array();
  for (int frame = first; delay_ms > 0 && frame <= last; ++frame) {
    scene["frames"].push_back({{"frame", frame}, {"do", "delay"}, {"milliseconds", delay_ms}});
  }
  return scene.dump(2);
}

std::string frame_file(int frame) {
  char name[32];
  // Frame 7 gives beauty0007.png.
  std::snprintf(name, sizeof name, "beauty%04d.png", frame);
  return name;
}

std::vector<std::string> output_problems(const fs::path& out, int first, int last) {
  std::vector<std::string> problems;
  std::set<std::string> expected;
  for (int frame = first; frame <= last; ++frame) {
    const std::string name = frame_file(frame);
    expected.insert(name);
    const fs::path file = out / name;
    std::error_code error;
    if (!fs::exists(file, error)) {
      problems.push_back(name + " is missing");
      continue;
    }
    if (fs::file_size(file, error) == 0) {
      problems.push_back(name + " is empty");
      continue;
    }
    auto in = OIIO::ImageInput::open(file.string());
    if (!in || in->spec().width != 32 || in->spec().height != 24) {
      problems.push_back(name + " is not a 32x24 image");
      continue;
    }
    // The size check above makes this buffer fit: three channels need 32 * 24 * 3 = 2304 floats,
    // which read_image fills.
    std::vector<float> pixels(32 * 24 * static_cast<std::size_t>(in->spec().nchannels));
    if (!in->read_image(0, 0, 0, in->spec().nchannels, OIIO::TypeDesc::FLOAT, pixels.data())) {
      problems.push_back(name + " does not decode");
    }
  }
  std::error_code error;
  // With the error code, a folder that doesn't exist gives no entries rather than an exception;
  // its frames are already listed as missing.
  for (const fs::directory_entry& entry : fs::directory_iterator(out, error)) {
    const std::string name = entry.path().filename().string();
    if (!expected.contains(name)) problems.push_back("stray file " + name);
  }
  return problems;
}

}  // namespace brimvault::e2e::slurm
