// Farm requests and notifications on a connected session socket, against a loopback worker.
#include "farm/farm_requests.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host/sdk/maxscript/maxscript.h"
#include "net/simple_socket.h"
#include "support/log.h"
#include "tests/support/fixtures/loopback_peer.h"
#include "tests/support/fixtures/temp_folder.h"
#include "tests/support/fixtures/test_clock.h"

namespace brimvault {

namespace {

using Peer = fixtures::LoopbackPeer;
using fixtures::TestClock;
using win32::simple_socket;

// Each test starts with a fresh link: peer plays the worker, and session is the connected end
// handed to the functions under test. A test that closes session or lets a wait run out therefore
// leaves nothing behind for the next one.
class FarmRequests : public ::testing::Test {
 protected:
  // The program's temporary folder is asked for before the log opens, because read_log later looks
  // for brimvault.log in that same folder.
  static void SetUpTestSuite() {
    fixtures::program_tmp();
    brimvault_log.open();
  }
  static std::string read_log() {
    return fixtures::read_file(fixtures::program_tmp() / "brimvault.log");
  }

  void SetUp() override {
    // Accepting and connecting are two halves of one handshake, so they run on two threads. The
    // join makes sure the worker's end is ready before the test body touches peer.
    std::thread farm([&] { peer.accept(); });
    session.connect("127.0.0.1", peer.port(), 1);
    farm.join();
  }

  // Runs `call` while the worker reads one message and, when given, answers with `reply`.
  std::string exchange(const std::function<void()>& call,
                       std::optional<std::string> reply = std::nullopt) {
    // The worker thread writes this string and the calling thread reads it only after join, so no
    // lock is needed.
    std::string request;
    std::thread farm([&] {
      request = peer.read();
      if (reply) peer.write(*reply);
    });
    // Destroying a thread that is still joinable ends the program, so a throwing call must also
    // join before its exception travels on to the test.
    try {
      call();
    } catch (...) {
      farm.join();
      throw;
    }
    farm.join();
    return request;
  }

  Peer peer;
  simple_socket session;
};

TEST_F(FarmRequests, RequestsSendTheirFormAndTakeOnlyExactSuccessRepliesAsAnswers) {
  struct Case {
    const char* name;
    std::function<std::wstring(simple_socket&)> request;
    std::string reply;
    std::string sent;
    std::optional<std::wstring> answer;  // nullopt: refused
    std::string refusal;
  };
  // The accepted prefix is "SUCCESS: " with its blank, and all that follows is the answer.
  // "SUCCESS: demo job " thus keeps its trailing blank, and "SUCCESS: " alone is an empty answer
  // rather than a refusal, whereas "SUCCESS:x" and "success: 1-5" are refused.
  const Case cases[] = {
      {"job info", [](simple_socket& s) { return request_job_info_entry(L"Name", s); },
       "SUCCESS: demo job ", "FUNCTION: GETJOBINFOENTRY Name", L"demo job ", ""},
      {"empty value", [](simple_socket& s) { return request_job_info_entry(L"Name", s); },
       "SUCCESS: ", "FUNCTION: GETJOBINFOENTRY Name", L"", ""},
      {"no blank", [](simple_socket& s) { return request_job_info_entry(L"Name", s); }, "SUCCESS:x",
       "FUNCTION: GETJOBINFOENTRY Name", std::nullopt, "Key Name doesn't exist"},
      {"lower case", [](simple_socket& s) { return request_submit_info_entry(L"Frames", s); },
       "success: 1-5", "FUNCTION: GETSUBMITINFOENTRY Frames", std::nullopt,
       "Key Frames doesn't exist"},
      {"element",
       [](simple_socket& s) { return request_submit_info_entry_element(2, L"Files", s); },
       "SUCCESS: c.max", "FUNCTION: GETSUBMITINFOENTRYELEMENT 2,Files", L"c.max", ""},
      {"aux refused", [](simple_socket& s) { return request_aux_filename(3, s); }, "FAILURE",
       "FUNCTION: GETAUXFILE 3", std::nullopt, "Aux file requested doesn't exist"},
      {"path kept whole",
       [](simple_socket& s) { return request_path_mapped_filename(L"C:\\\u00e9\u2713.max", s); },
       "SUCCESS: /mnt/\xc3\xa9\xe2\x9c\x93.max",
       "FUNCTION: GETPATHMAPPEDFILENAME C:\\\xc3\xa9\xe2\x9c\x93.max", L"/mnt/\u00e9\u2713.max",
       ""},
      {"path refused",
       [](simple_socket& s) { return request_path_mapped_filename(L"C:\\a.max", s); }, "NO",
       "FUNCTION: GETPATHMAPPEDFILENAME C:\\a.max", std::nullopt,
       "GetPathMappedFilename did not return successfully."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::wstring> answer;
    std::string refusal;
    const std::string sent = exchange(
        [&] {
          // Only a refusal is caught here. A link error would leave through exchange and fail the
          // test instead of passing for a refused key.
          try {
            answer = c.request(session);
          } catch (const std::invalid_argument& error) {
            refusal = error.what();
          }
        },
        c.reply);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(refusal, c.refusal);
  }
}

TEST_F(FarmRequests, KeysGoThroughTheActiveCodePageWhileFileNamesStayWhole) {
  ::setenv("BRIMVAULT_CODEPAGE", "1252", 1);
  std::string refusal;
  // The key is narrowed to code page 1252 and then sent as UTF-8: the accented letter becomes the
  // byte E9 and travels as C3 A9, while the check mark has already turned into a question mark.
  const std::string key = exchange(
      [&] {
        try {
          request_job_info_entry(L"\u00e9\u2713", session);
        } catch (const std::invalid_argument& error) {
          refusal = error.what();
        }
      },
      "NO");
  const std::string path =
      exchange([&] { request_path_mapped_filename(L"\u00e9\u2713", session); }, "SUCCESS: x");
  ::unsetenv("BRIMVAULT_CODEPAGE");
  // The check mark has no place in code page 1252 and arrives as its default character.
  EXPECT_EQ(key, "FUNCTION: GETJOBINFOENTRY \xc3\xa9?");
  // The refusal text holds the code page bytes themselves, so the accented letter is the single
  // byte E9 here and not the two bytes seen on the wire.
  EXPECT_EQ(refusal, "Key \xe9? doesn't exist");
  EXPECT_EQ(path, "FUNCTION: GETPATHMAPPEDFILENAME \xc3\xa9\xe2\x9c\x93");
}

// The whole text after the prefix must convert to an int. A sign is allowed, but an empty text, a
// trailing blank or a number too large for a 32-bit int raises bad_lexical_cast instead of giving
// a partial or clipped count.
TEST_F(FarmRequests, ElementCountsAcceptOnlyPlainIntegers) {
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"SUCCESS: 12", 12},
      {"SUCCESS: -3", -3},
      {"SUCCESS: +4", 4},
      {"SUCCESS: ", std::nullopt},
      {"SUCCESS: 1 ", std::nullopt},
      {"SUCCESS: 99999999999", std::nullopt}};
  for (const auto& [reply, count] : cases) {
    SCOPED_TRACE(reply);
    std::optional<int> got;
    bool badCast = false;
    exchange(
        [&] {
          try {
            got = request_submit_info_entry_element_count(L"Files", session);
          } catch (const boost::bad_lexical_cast&) {
            badCast = true;
          }
        },
        reply);
    EXPECT_EQ(got, count);
    // Just one of the two outcomes may occur: a count without an exception, or an exception
    // without a count.
    EXPECT_EQ(badCast, !count.has_value());
  }
}

TEST_F(FarmRequests, ALinkFailureBecomesAScriptErrorNamedAfterTheFunction) {
  TestClock clock;
  platform::ScopedClock scoped(clock);
  try {
    // No reply is given, so the worker reads the request and stays silent, which leaves the
    // function waiting for a header that does not come.
    exchange([&] {
      // The request blocks this thread, so a second one has to make the test clock expire its
      // wait.
      std::thread expire([&] { clock.time_out_next_waits(1); });
      try {
        request_job_info_entry(L"Name", session);
      } catch (...) {
        expire.join();
        throw;
      }
      expire.join();
    });
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(),
              L"Error in GetJobInfoEntry: simple_socket: Timed out waiting for header packet to "
              L"arrive.");
  }
  // Running out of time is reported as an error but does not drop the link.
  EXPECT_TRUE(session.connected());

  // On a closed session the failure comes from the send itself, so this call needs no worker
  // thread to read it. The error still carries the name of the function that was called.
  session.close(true);
  try {
    request_aux_filename(0, session);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(),
              L"Error in GetAuxFilename: simple_socket: send called while not connected.");
  }
}

TEST_F(FarmRequests, NotificationsSendTheirFormAndNeverRaiseLinkErrors) {
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { send_stdout(L"line \u2713", session); }, "FUNCTION: STDOUT: line \xe2\x9c\x93"},
      {[&] { send_warn(L"careful", session); }, "FUNCTION: WARN: careful"},
      {[&] { EXPECT_TRUE(send_progress(12.5f, session)); }, "FUNCTION: PROGRESS 12.5"},
      {[&] { send_title(L"Frame 3", session); }, "FUNCTION: SETTITLE Frame 3"},
      {[&] { log_and_send_stdout(L"saved", session); }, "FUNCTION: STDOUT: MaxBrimvault: saved"},
      {[&] { log_and_send_warn(L"slow", session); }, "FUNCTION: WARN: MaxBrimvault: slow"},
  };
  for (const auto& [call, sent] : cases) EXPECT_EQ(exchange(call), sent);
  const std::string log = read_log();
  // The log gets the bare message, while the worker gets it with "MaxBrimvault: " in front.
  // Finding both lines as one string also proves that they were written in call order with nothing
  // between them.
  EXPECT_NE(log.find("saved\r\nslow\r\n"), std::string::npos);

  // With the link gone, the notifications must still return normally, and send_progress still
  // answers true, so a lost connection is not mistaken for a request to stop.
  session.close(true);
  send_stdout(L"lost", session);
  EXPECT_TRUE(send_progress(1.0f, session));
  log_and_send_stdout(L"unsent", session);
  // A message that could not be sent is still logged, followed by an indented line with the
  // reason.
  EXPECT_NE(read_log().find("unsent\r\n  failed to send this message to Quorvane because: "
                            "simple_socket: send called while not connected.\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace brimvault
