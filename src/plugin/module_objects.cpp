// The process-wide objects of the module, defined in this one file so that they are made in
// this order at load and unmade in reverse at unload. The log comes first of all: its own
// definition gives it the earliest construction priority.
#include "plugin/module_objects.h"
#include "job/core/job_state.h"
#include "net/simple_socket.h"
#include "plugin/brimvault_interface.h"

namespace brimvault {

namespace {
JobState job_state;
// A Winsock start that fails here has no handler to go to: rather than take the host down,
// the socket then stays not connected and every RunBrimvaultDaemon fails with
// "WSAStartup: failed".
win32::simple_socket session_socket{std::nothrow};
BrimvaultInterface brimvault_interface;
}  // namespace

JobState& module_job_state() {
  return job_state;
}
win32::simple_socket& module_session_socket() {
  return session_socket;
}

}  // namespace brimvault
