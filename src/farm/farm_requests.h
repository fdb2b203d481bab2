// Requests and notifications that code inside a command sends to the farm worker on the
// session socket. Requests wait for one reply; notifications expect none.
// Errors: a refusal throws std::invalid_argument, a broken link the host's RuntimeError;
// notifications swallow socket errors.
#pragma once

#include <string>

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

/// Asks for a job-info value; throws std::invalid_argument "Key <key> doesn't exist" on refusal.
std::wstring request_job_info_entry(const std::wstring& key, win32::simple_socket& socket);
/// Asks for a submit-info value; refusal as request_job_info_entry.
std::wstring request_submit_info_entry(const std::wstring& key, win32::simple_socket& socket);
/// Asks for a submit-info entry's element count; a reply that is no int throws bad_lexical_cast.
int request_submit_info_entry_element_count(const std::wstring& key, win32::simple_socket& socket);
/// Asks for element `index` of a submit-info entry; refusal as request_job_info_entry.
std::wstring request_submit_info_entry_element(int index, const std::wstring& key,
                                               win32::simple_socket& socket);
/// Asks for auxiliary file `index`; throws std::invalid_argument on refusal.
std::wstring request_aux_filename(int index, win32::simple_socket& socket);
/// Asks the worker to map a file name; throws std::invalid_argument on refusal.
std::wstring request_path_mapped_filename(const std::wstring& file_name,
                                          win32::simple_socket& socket);

/// Sends "FUNCTION: STDOUT: " + text; socket errors are swallowed.
void send_stdout(const std::wstring& text, win32::simple_socket& socket);
/// Sends "FUNCTION: WARN: " + text; socket errors are swallowed.
void send_warn(const std::wstring& text, win32::simple_socket& socket);
/// Pumps, then sends "FUNCTION: PROGRESS " + percent; socket errors are swallowed; always true.
bool send_progress(float percent, win32::simple_socket& socket);
/// Pumps, then sends "FUNCTION: SETTITLE " + title; socket errors are swallowed.
void send_title(const std::wstring& title, win32::simple_socket& socket);
/// Logs text, then sends it as a "MaxBrimvault: " status line; a send failure is only logged.
void log_and_send_stdout(const std::wstring& text, win32::simple_socket& socket);
/// Logs text, then sends it as a "MaxBrimvault: " warning line; a send failure is only logged.
void log_and_send_warn(const std::wstring& text, win32::simple_socket& socket);

}  // namespace brimvault
