// Test fixture for the job commands: the module's log in a temp folder of this test program, a job
// state, and a session socket connected to a real loopback peer that reads the replies.
// Errors: set-up failures are test failures (gtest assertions); the peer's reads throw on a broken
// link.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/core/job_state.h"
#include "net/simple_socket.h"
#include "tests/support/fixtures/loopback_peer.h"

namespace brimvault::testing {

/// The listening end of the session, reading the module's replies.
class LoopbackPeer : public fixtures::LoopbackPeer {
 public:
  /// Reads frames until one equals `sentinel`; returns those before it, decoded from UTF-8.
  std::vector<std::wstring> read_until(const std::string& sentinel);
};

/// The folder that holds this test process's brimvault.log; set as TMP before the first
/// job state opens the log.
const std::string& log_folder();
/// Everything the log holds now.
std::string log_text();

/// A job state and a session socket wired to a loopback peer.
class JobFixture : public ::testing::Test {
 protected:
  JobFixture();

  /// Dispatches `line` and returns every reply it sent.
  std::vector<std::wstring> run(const std::wstring& line) { return run(state, line); }
  /// Dispatches `line` against `target` and returns every reply it sent.
  std::vector<std::wstring> run(JobState& target, const std::wstring& line);
  /// The log lines written since the fixture was made.
  std::string new_log() const;

  JobState state;
  LoopbackPeer peer;
  win32::simple_socket session;

 private:
  std::size_t logStart_ = 0;
};

}  // namespace brimvault::testing
