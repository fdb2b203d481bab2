/*
 * Fills the script's path into copies of the host's arguments, leaving the caller's list as given.
 */
#include "worker/host/host_command.h"

namespace brimvault::worker {

std::vector<std::string> host_arguments(const std::vector<std::string>& args,
                                        const std::string& script) {
  std::vector<std::string> out;
  bool placed = false;
  for (std::string arg : args) {
    // Resuming past the inserted path keeps one that itself contains the marker from looping
    // forever.
    for (auto at = arg.find(kScriptPlace); at != std::string::npos;
         at = arg.find(kScriptPlace, at + script.size())) {
      arg.replace(at, kScriptPlace.size(), script);
      placed = true;
    }
    out.push_back(std::move(arg));
  }
  if (!placed) {
    out.push_back("--script");
    out.push_back(script);
  }
  return out;
}

}  // namespace brimvault::worker
