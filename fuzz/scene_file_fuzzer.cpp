// The scene reader on any document: it reads a scene or refuses with std::invalid_argument.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "host/runtime/scene_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string document(reinterpret_cast<const char*>(data), size);
  brimvault::host::LoadProblems problems;
  try {
    brimvault::host::parse_scene(document, problems);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
