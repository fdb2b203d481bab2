/*
 * Runs one worker session at a time inside the host: it connects to a local port, exchanges
 * greetings, then hands each received command to Dispatch until the connection is gone.
 * RunBrimvaultDaemon is the entry; it sets the running flag, registers the runtime fault reporter
 * and goes through run_session_guarded to run_session and command_loop. C++ exceptions come back
 * to it as exceptions and trapped faults as guard text, and either way it tries to send an ERROR
 * line and then closes the socket. Faults inside the C or C++ runtime take a separate path that
 * uses only static buffers.
 */
#include "daemon/session.h"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

#include "daemon/build_stamp.h"
#include "farm/pump.h"
#include "host/sdk/fnpub/max_exception.h"
#include "host/sdk/maxscript/maxscript.h"
#include "job/core/guarded_calls.h"
#include "job/core/job_state.h"
#include "job/dispatcher.h"
#include "net/simple_socket.h"
#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/message_queue.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/crash_report.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {

bool daemon_running = false;

namespace {

using win32::simple_socket;

// Two minutes. Running out in command_loop only pumps window messages and waits again, but running
// out during the greeting ends the session.
constexpr int kReceiveTimeoutMs = 120000;
// The socket stays open this long after the error line has been sent, before CloseAfterReport
// closes it.
constexpr std::uint32_t kErrorLinePauseMs = 150;
const std::wstring kGreeting = L"QuorvaneStartup";

std::string receive_text(simple_socket& session) {
  std::string received;
  session.receive(received, kReceiveTimeoutMs);
  return received;
}

// Only time-outs and disconnects are absorbed here, including ones thrown from within Dispatch.
// Other exceptions leave the loop and end the session.
void command_loop(JobState& state, simple_socket& session) {
  while (session.connected()) {
    try {
      const std::wstring command = from_utf8(receive_text(session));
      // Narrowed once: the session and the dispatcher both log the line.
      const std::string narrow = to_string(command);
      brimvault_log << "\nGot command: " << narrow << std::endl << std::endl;
      Dispatch(state, command, narrow, session);
    } catch (const win32::simple_socket_timeout_error&) {
      pump_window_messages();
    } catch (const win32::simple_socket_disconnect_error&) {
      // The read has closed the connection, so the loop ends.
    }
  }
}

// Clears the running flag however the session ends.
class RunningFlag {
 public:
  RunningFlag() { daemon_running = true; }
  ~RunningFlag() { daemon_running = false; }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
};

// A failed session must not leave the socket connected, or every later session of this host
// fails with "Already connected."; the close also runs when sending the error line fails.
class CloseAfterReport {
 public:
  explicit CloseAfterReport(simple_socket& session) : session_(session) {}
  ~CloseAfterReport() { session_.close(true); }
  CloseAfterReport(const CloseAfterReport&) = delete;
  CloseAfterReport& operator=(const CloseAfterReport&) = delete;

 private:
  simple_socket& session_;
};

// The error line is the session's last word: a worker gone by now must not make it throw out
// of the daemon, so a failed send is only logged and the caller closes.
void send_if_connected(simple_socket& session, const std::string& utf8_line) {
  if (!session.connected()) return;
  try {
    session.send(win32::cut_to_frame(utf8_line));
  } catch (const win32::simple_socket_error& error) {
    brimvault_log << "Could not send the error line: " << error.what() << std::endl;
  }
}

// A fault trapped inside the C or C++ runtime ends the process in the signal handler, where
// nothing may allocate: its report is built and sent from buffers made before the fault.
struct RuntimeFaultReport {
  // Borrowed, not owned: the socket object must outlive its use by the reporter.
  const simple_socket* session = nullptr;
  CrashReportBuffer report;
  // Four bytes of payload length, then the text.
  char frame[simple_socket::kMaxSendFrame];
  std::size_t length = 0;
};
RuntimeFaultReport runtime_fault;

// Text that does not fit is cut without notice: with 10 bytes of room left, a 25-byte text adds
// its first 10.
void append_to_frame(std::string_view text) {
  const std::size_t room = sizeof runtime_fault.frame - runtime_fault.length;
  const std::size_t count = text.size() < room ? text.size() : room;
  std::memcpy(runtime_fault.frame + runtime_fault.length, text.data(), count);
  runtime_fault.length += count;
}

// The log's lines end in CR LF, as the stream writes them.
void append_to_log(std::string_view text) {
  const char* path = brimvault_log.native_path();
  if (*path == '\0') return;
  std::size_t start = 0;
  // The index runs one past the end so that a last piece without a newline is written too: "a\nb"
  // gives "a", CR LF, "b".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n') continue;
    platform::append_to_file(path, text.data() + start, i - start);
    if (i < text.size()) platform::append_to_file(path, "\r\n", 2);
    start = i + 1;
  }
}

// The log is written before the socket is looked at, so the report is kept there even when no
// worker is connected.
void report_runtime_fault(std::uint32_t code, const platform::ExceptionPointers& pointers) {
  build_crash_report(pointers, runtime_fault.report);
  const std::string_view ending =
      " (in the C or C++ runtime, where resuming could hang: the host ends)\n";
  append_to_log("SEH exception caught in the C or C++ runtime; the host ends\n");
  append_to_log(runtime_fault.report.text());
  append_to_log("\n");

  const platform::SocketHandle socket = runtime_fault.session == nullptr
                                            ? platform::kInvalidSocket
                                            : runtime_fault.session->connection_handle();
  if (socket == platform::kInvalidSocket) return;
  // Leaves space for the length, which is known only once the text has been added.
  runtime_fault.length = 4;
  append_to_frame("ERROR: SEH exception: SEH Exception trapped in 3ds max: ");
  append_to_frame(exception_name(code));
  append_to_frame(ending);
  append_to_frame(runtime_fault.report.text());
  const std::size_t payload = runtime_fault.length - 4;
  for (int i = 0; i < 4; ++i) {
    // Highest byte first: a payload of 300 bytes gives 0, 0, 1, 44.
    runtime_fault.frame[i] = static_cast<char>((payload >> (8 * (3 - i))) & 0xFF);
  }
  std::size_t sent = 0;
  // A send may take only part of the frame, so the rest is offered again. An error or a zero
  // result ends the attempt.
  while (sent < runtime_fault.length) {
    const long n =
        platform::socket_send(socket, runtime_fault.frame + sent, runtime_fault.length - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

void report_runtime_faults_on(const simple_socket& session) {
  // Set before the reporter is installed, so a fault straight afterwards already finds its
  // session.
  runtime_fault.session = &session;
  platform::set_runtime_fault_reporter(report_runtime_fault);
}

// The token must go out before the greeting is awaited. A normal return means the connection has
// ended; failures leave as exceptions.
void run_session(JobState& state, simple_socket& session, int portNumber,
                 const std::wstring& token) {
  session.connect("127.0.0.1", portNumber, 1);
  session.send(to_utf8(token));
  const std::wstring greeting = from_utf8(receive_text(session));
  const std::string stamp = "Brimvault " + build_stamp();
  if (greeting != kGreeting) {
    // The worker gets this line first, and then the ERROR line that the exception below leads to.
    session.send(to_utf8(stamp + "   Incompatible plugin versions detected, exiting."));
    throw std::runtime_error("Incorrect handshake with Quorvane plugin.");
  }
  session.send(to_utf8(stamp));
  command_loop(state, session);
}

// Call only from inside a catch block: the bare throw rethrows the current exception, and without
// one it would terminate the process. bad_alloc is caught before std::exception because it derives
// from it.
void report_session_exception(simple_socket& session) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    brimvault_log << "Exception: std::bad_alloc" << std::endl;
    send_if_connected(session,
                      to_utf8("ERROR: Exception caught in 3ds max: Out of memory.  There was not "
                              "enough memory available to fulfill a memory request."));
  } catch (const std::exception& error) {
    brimvault_log << "Exception: " << error.what() << std::endl;
    send_if_connected(session,
                      to_utf8(std::string("ERROR: Exception caught in 3ds max: ") + error.what()));
  } catch (const MAXException& error) {
    const std::string message = to_string(error.message);
    brimvault_log << "MAXException: " << message << std::endl;
    send_if_connected(session, to_utf8("ERROR: MAXException caught in 3ds max: " + message));
  } catch (const MAXScriptException& error) {
    send_if_connected(session, to_utf8(L"ERROR: Maxscript exception:" + error.description()));
  } catch (...) {
    brimvault_log << "Unknown exception caught" << std::endl;
    send_if_connected(session,
                      to_utf8("ERROR: Unknown exception caught. (3ds max may have crashed)"));
  }
}

bool RunBrimvaultDaemon(JobState& state, simple_socket& session, int portNumber,
                        const std::wstring& token) {
  brimvault_log << "Thread: " << platform::current_thread_id() << std::endl;
  // Returning before RunningFlag exists matters: its destructor would otherwise clear the flag of
  // the session still running. The socket is left alone for the same reason.
  if (daemon_running) {
    const char* refusal = "RunBrimvaultDaemon() was executed while the daemon is already running.";
    brimvault_log << refusal << std::endl;
    get_thread_locals(thread_locals_index)->current_stdout->puts(to_wstring(refusal).c_str());
    return false;
  }
  RunningFlag running;
  report_runtime_faults_on(session);
  brimvault_log << "running daemon..." << std::endl;
  bool result = false;
  std::string guard_text;
  try {
    result = run_session_guarded(state, session, portNumber, token, guard_text);
  } catch (...) {
    // Declared first so that it is destroyed last: the close follows the report and the pause, and
    // still happens if reporting throws.
    CloseAfterReport closing(session);
    report_session_exception(session);
    platform::sleep_ms(kErrorLinePauseMs);
  }
  // Not reached with text after an exception, since guard_text is filled only when a fault was
  // trapped. One failure is therefore reported once.
  if (!guard_text.empty()) {
    CloseAfterReport closing(session);
    brimvault_log << "SEH exception caught" << std::endl;
    send_if_connected(
        session, to_utf8("ERROR: SEH exception: " + guard_text + "\n" + state.lastCrashReport));
    platform::sleep_ms(kErrorLinePauseMs);
  }
  return result;
}

// Returns true when the session ended normally, and false with guard_text filled when a fault was
// trapped. The text is cleared first, so nothing from an earlier call can look like a fault.
bool run_session_guarded(JobState& state, simple_socket& session, int portNumber,
                         const std::wstring& token, std::string& guard_text) {
  guard_text.clear();
  const CrashGuardResult guard = run_under_crash_filter(state, [&] {
    run_session(state, session, portNumber, token);
    brimvault_log << "Returning TRUE" << std::endl;
  });
  if (!guard.trapped) return true;
  guard_text = std::string("SEH Exception trapped in 3ds max: ") + exception_name(guard.code);
  return false;
}

}  // namespace brimvault
