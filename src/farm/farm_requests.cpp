/*
 * Turns calls made during a command into text lines on the session socket. Requests share
 * exchange, which sends one line, blocks for one reply, and either strips its success prefix or
 * throws; each request function supplies the line, the error prefix and the refusal text.
 * Notifications go through send_quietly or log_and_send and read nothing back, so a reply to one
 * would be taken as the answer to the next request.
 */
#include "farm/farm_requests.h"

#include <boost/lexical_cast.hpp>
#include <stdexcept>

#include "farm/pump.h"
#include "host/sdk/maxscript/maxscript.h"
#include "net/simple_socket.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {

namespace {

using win32::simple_socket;
using win32::simple_socket_error;

// Two minutes, the limit passed to each receive.
constexpr int kReplyTimeoutMs = 120000;
const std::wstring kSuccess = L"SUCCESS: ";

// Sends one request and returns the worker's answer; a link failure becomes a script error
// named after the interface function that asked.
std::wstring exchange(const std::string& utf8_message, const wchar_t* error_prefix,
                      const std::string& refusal, simple_socket& socket) {
  std::wstring reply;
  try {
    socket.send(utf8_message);
    std::string received;
    // Only simple_socket_error is translated below; any other exception, such as one from decoding
    // the reply, leaves unchanged.
    reply = from_utf8(socket.receive(received, kReplyTimeoutMs));
  } catch (const simple_socket_error& error) {
    throw RuntimeError(error_prefix + to_wstring(error.what()));
  }
  // compare stops at the reply's end, so a reply shorter than the nine-character prefix, even an
  // empty one, counts as a refusal. "SUCCESS: 12" returns "12", and a bare "SUCCESS: " returns
  // empty text.
  if (reply.compare(0, kSuccess.size(), kSuccess) != 0) throw std::invalid_argument(refusal);
  return reply.substr(kSuccess.size());
}

// Keys go through the active code page, so the worker sees what the log shows.
std::string narrow_request(const std::string& head, const std::wstring& key) {
  return to_utf8(head + to_string(key));
}

std::string key_refusal(const std::wstring& key) {
  return "Key " + to_string(key) + " doesn't exist";
}

void send_quietly(const std::wstring& message, simple_socket& socket) {
  try {
    // Encoding runs inside the try too, but only socket errors are absorbed; an encoding failure
    // still reaches the caller.
    socket.send(to_utf8(message));
  } catch (const simple_socket_error&) {
    // Notifications are best effort: the command goes on without the worker hearing it.
  }
}

void log_and_send(const std::wstring& text, const std::wstring& message, simple_socket& socket) {
  // Logging comes first so that the text is kept even when the send fails.
  brimvault_log << to_string(text) << std::endl;
  try {
    socket.send(to_utf8(message));
  } catch (const simple_socket_error& error) {
    brimvault_log << "  failed to send this message to Quorvane because: " << error.what()
                  << std::endl;
  }
}

}  // namespace

std::wstring request_job_info_entry(const std::wstring& key, simple_socket& socket) {
  // Pumping precedes the send, so an exception from a window procedure leaves with no reply
  // outstanding on the socket.
  pump_window_messages();
  return exchange(narrow_request("FUNCTION: GETJOBINFOENTRY ", key), L"Error in GetJobInfoEntry: ",
                  key_refusal(key), socket);
}

std::wstring request_submit_info_entry(const std::wstring& key, simple_socket& socket) {
  pump_window_messages();
  return exchange(narrow_request("FUNCTION: GETSUBMITINFOENTRY ", key),
                  L"Error in GetSubmitInfoEntry: ", key_refusal(key), socket);
}

int request_submit_info_entry_element_count(const std::wstring& key, simple_socket& socket) {
  pump_window_messages();
  const std::wstring value =
      exchange(narrow_request("FUNCTION: GETSUBMITINFOENTRYELEMENTCOUNT ", key),
               L"Error in GetSubmitInfoEntryElementCount: ", key_refusal(key), socket);
  // "SUCCESS: 12" yields 12; an empty value fails to convert, after the reply has already been
  // consumed.
  return boost::lexical_cast<int>(value);
}

std::wstring request_submit_info_entry_element(int index, const std::wstring& key,
                                               simple_socket& socket) {
  pump_window_messages();
  // The index comes first and ends at the first comma: index 2 with key Files ends the line in
  // "2,Files".
  return exchange(
      narrow_request("FUNCTION: GETSUBMITINFOENTRYELEMENT " + to_string(index) + ",", key),
      L"Error in GetSubmitInfoEntryElement: ", key_refusal(key), socket);
}

std::wstring request_aux_filename(int index, simple_socket& socket) {
  pump_window_messages();
  return exchange(to_utf8("FUNCTION: GETAUXFILE " + to_string(index)), L"Error in GetAuxFilename: ",
                  "Aux file requested doesn't exist", socket);
}

std::wstring request_path_mapped_filename(const std::wstring& file_name, simple_socket& socket) {
  pump_window_messages();
  return exchange(to_utf8(L"FUNCTION: GETPATHMAPPEDFILENAME " + file_name),
                  L"Error in GetPathMappedFilename: ",
                  "GetPathMappedFilename did not return successfully.", socket);
}

// Unlike send_progress and send_title, this does not pump, so it runs no window procedure in the
// middle of the caller's work.
void send_stdout(const std::wstring& text, simple_socket& socket) {
  send_quietly(L"FUNCTION: STDOUT: " + text, socket);
}

void send_warn(const std::wstring& text, simple_socket& socket) {
  send_quietly(L"FUNCTION: WARN: " + text, socket);
}

bool send_progress(float percent, simple_socket& socket) {
  pump_window_messages();
  send_quietly(to_wstring("FUNCTION: PROGRESS " + to_string(percent)), socket);
  return true;
}

void send_title(const std::wstring& title, simple_socket& socket) {
  pump_window_messages();
  send_quietly(L"FUNCTION: SETTITLE " + title, socket);
}

void log_and_send_stdout(const std::wstring& text, simple_socket& socket) {
  log_and_send(text, L"FUNCTION: STDOUT: MaxBrimvault: " + text, socket);
}

void log_and_send_warn(const std::wstring& text, simple_socket& socket) {
  log_and_send(text, L"FUNCTION: WARN: MaxBrimvault: " + text, socket);
}

}  // namespace brimvault
