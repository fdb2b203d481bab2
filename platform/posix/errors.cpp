// The thread's last system error and the English system message table.

#include <unordered_map>

#include "platform/codepage.h"
#include "platform/error_codes.h"
#include "platform/posix/internal.h"

namespace brimvault::platform {

namespace {

// Keeps one error code per thread and, separately, turns codes into fixed English text. The setter
// and the getter share this slot, while system_message works only from the code it is given and
// never looks at the slot. To describe the latest failure, a caller therefore reads last_error
// first and passes the result on. The slot is thread-local, so it needs no lock, and the code has
// to be read on the thread that stored it.
thread_local ErrorCode t_last_error = kErrorSuccess;

// The table is built on the first call, which C++ makes safe when several threads arrive together,
// and is only read afterwards, so lookups need no lock. Building it here rather than at namespace
// scope also lets initializers in other source files ask for messages without depending on the
// order in which files are initialized.
const std::unordered_map<ErrorCode, const char*>& messages() {
  // Each code may appear once, because the map silently drops a repeated key. Texts carry no line
  // ending, since system_message adds it. Long texts are adjacent literals that the compiler
  // joins, so every piece but the last must end in its own space.
  static const std::unordered_map<ErrorCode, const char*> table = {
      {0, "The operation completed successfully."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {4, "The system cannot open the file."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {15, "The system cannot find the drive specified."},
      {21, "The device is not ready."},
      {31, "A device attached to the system is not functioning."},
      {32, "The process cannot access the file because it is being used by another process."},
      {53, "The network path was not found."},
      {67, "The network name cannot be found."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {112, "There is not enough space on the disk."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {145, "The directory is not empty."},
      {161, "The specified path is invalid."},
      {183, "Cannot create a file when that file already exists."},
      {206, "The filename or extension is too long."},
      {222, "The file type being saved or retrieved has been blocked."},
      {223, "The file size exceeds the limit allowed and cannot be saved."},
      {1004, "Invalid flags."},
      {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
      {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
      {10009, "The file handle supplied is not valid."},
      {10013,
       "An attempt was made to access a socket in a way forbidden by its access permissions."},
      {10014,
       "The system detected an invalid pointer address in attempting to use a pointer argument "
       "in a call."},
      {10022, "An invalid argument was supplied."},
      {10024, "Too many open sockets."},
      {10035, "A non-blocking socket operation could not be completed immediately."},
      {10036, "A blocking operation is currently executing."},
      {10037,
       "An operation was attempted on a non-blocking socket that already had an operation in "
       "progress."},
      {10038, "An operation was attempted on something that is not a socket."},
      {10040,
       "A message sent on a datagram socket was larger than the internal message buffer or some "
       "other network limit, or the buffer used to receive a datagram into was smaller than the "
       "datagram itself."},
      {10041,
       "A protocol was specified in the socket function call that does not support the "
       "semantics of the socket type requested."},
      {10043,
       "The requested protocol has not been configured into the system, or no implementation "
       "for it exists."},
      {10044, "The support for the specified socket type does not exist in this address family."},
      {10047, "An address incompatible with the requested protocol was used."},
      {10048,
       "Only one usage of each socket address (protocol/network address/port) is normally "
       "permitted."},
      {10049, "The requested address is not valid in its context."},
      {10050, "A socket operation encountered a dead network."},
      {10051, "A socket operation was attempted to an unreachable network."},
      {10052,
       "The connection has been broken due to keep-alive activity detecting a failure while the "
       "operation was in progress."},
      {10053, "An established connection was aborted by the software in your host machine."},
      {10054, "An existing connection was forcibly closed by the remote host."},
      {10055,
       "An operation on a socket could not be performed because the system lacked sufficient "
       "buffer space or because a queue was full."},
      {10056, "A connect request was made on an already connected socket."},
      {10057,
       "A request to send or receive data was disallowed because the socket is not connected "
       "and (when sending on a datagram socket using a sendto call) no address was supplied."},
      {10058,
       "A request to send or receive data was disallowed because the socket had already been "
       "shut down in that direction with a previous shutdown call."},
      {10060,
       "A connection attempt failed because the connected party did not properly respond after "
       "a period of time, or established connection failed because connected host has failed "
       "to respond."},
      {10061, "No connection could be made because the target machine actively refused it."},
      {10065, "A socket operation was attempted to an unreachable host."},
      {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
  };
  return table;
}

}  // namespace

namespace detail {
// Overwrites whatever the thread stored before, and storing kErrorSuccess clears it. It sits
// outside the unnamed namespace so that other source files can link to it, which t_last_error
// itself does not allow.
void set_last_error(ErrorCode code) {
  t_last_error = code;
}
}  // namespace detail

// Reading does not reset the code: two calls in a row return the same value, and a thread that has
// stored nothing gets kErrorSuccess. Read it before making another call that may store a code of
// its own.
ErrorCode last_error() {
  return t_last_error;
}

// Gives the text for one code, for example 5 becomes "Access is denied." followed by CR and LF.
// Code 0 has a text as well, so a non-empty result does not mean that something failed.
std::string system_message(ErrorCode code) {
  const auto& table = messages();
  // find leaves the table untouched; operator[] is not available on a const map and would
  // otherwise add a null text for an unknown code.
  const auto found = table.find(code);
  // An unlisted code yields an empty string without a line ending, so callers can test empty() and
  // fall back to showing the number.
  if (found == table.end()) return {};
  // Windows ends its system messages with CR LF, so callers that trim or print such texts see the
  // same shape here. The result is a new string that the caller owns.
  return std::string(found->second) + "\r\n";
}

}  // namespace brimvault::platform
