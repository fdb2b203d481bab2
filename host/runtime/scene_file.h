// The reader of scene files: JSON documents (docs/host.md) that carry the marker key.
// Errors: a malformed document throws std::invalid_argument ("scene: ...").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/runtime/faults.h"
#include "host/runtime/scene.h"

namespace brimvault::host {

/// The marker key of a scene file.
inline constexpr const char* kSceneMarker = "brimvaultScene";

/// Load problems a scene file declares.
struct LoadProblems {
  bool fail = false;
  Fault fault = Fault::none;
  std::wstring faultMessage = L"injected load fault";
  std::map<DWORD, std::vector<std::wstring>> missing;  ///< by message type
};

/// Reads a scene document; throws std::invalid_argument ("scene: ...") for a malformed one.
std::unique_ptr<Scene> parse_scene(const std::string& document, LoadProblems& problems);

}  // namespace brimvault::host
