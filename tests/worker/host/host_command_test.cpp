#include "worker/host/host_command.h"

#include <gtest/gtest.h>

namespace brimvault::worker {
namespace {

TEST(HostCommand, TheScriptTakesItsPlaceOrFollowsAsTheStandInTakesIt) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {"--script", "/w/startup.ms"}},
      {{"Z:\\host.exe"}, {"Z:\\host.exe", "--script", "/w/startup.ms"}},
      {{"-silent", "-U", "MAXScript", "{script}"}, {"-silent", "-U", "MAXScript", "/w/startup.ms"}},
      {{"--script={script}", "x{script}y{script}"},
       {"--script=/w/startup.ms", "x/w/startup.msy/w/startup.ms"}},
      // Not the mark: left as it is.
      {{"{scripts}"}, {"{scripts}", "--script", "/w/startup.ms"}},
  };
  for (const auto& c : cases) EXPECT_EQ(host_arguments(c.args, "/w/startup.ms"), c.expected);
  // A script path that itself holds the mark is put in once, not again and again.
  EXPECT_EQ(host_arguments({"{script}"}, "/w/{script}.ms"),
            std::vector<std::string>{"/w/{script}.ms"});
}

}  // namespace
}  // namespace brimvault::worker
