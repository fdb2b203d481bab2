/*
 * Runs split_command_line over a table of lines and compares the fields: commas part them, quotes
 * and backslashes protect a comma, and blanks are kept. An empty line gives no field at all, while
 * "TempFolder," gives a second, empty one. A second table holds lines with unusable backslashes
 * and compares the exact text of the exception.
 */
#include "job/command_line.h"

#include <gtest/gtest.h>

#include <boost/tokenizer.hpp>
#include <string>
#include <vector>

namespace brimvault {
namespace {

struct SplitCase {
  std::wstring line;
  std::vector<std::wstring> fields;
};

TEST(SplitCommandLine, FollowsTheTokenizerRules) {
  const SplitCase cases[] = {
      {L"", {}},
      {L"EndJob", {L"EndJob"}},
      {L"RenderTask,7", {L"RenderTask", L"7"}},
      {L"TempFolder,", {L"TempFolder", L""}},
      {L",", {L"", L""}},
      {L" A , b ", {L" A ", L" b "}},
      {L"X,a\\,b", {L"X", L"a,b"}},
      {L"X,\"a,b\"", {L"X", L"a,b"}},
      {L"X,pre\"in,side\"post", {L"X", L"prein,sidepost"}},
      {L"X,\\\\\\\"", {L"X", L"\\\""}},
      {L"X,line\\nnext", {L"X", L"line\nnext"}},
      {L"X,\"unterminated,quote", {L"X", L"unterminated,quote"}},
      {L"X,\"\"", {L"X", L""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_command_line(c.line), c.fields) << std::string(c.line.begin(), c.line.end());
  }
}

TEST(SplitCommandLine, RejectsBadEscapes) {
  const std::pair<std::wstring, std::string> cases[] = {
      {L"X,C:\\temp", "unknown escape sequence"},
      {L"X,trailing\\", "cannot end with escape"},
  };
  for (const auto& [line, message] : cases) {
    try {
      split_command_line(line);
      // Reached only when the split did not throw; without it a line that was wrongly accepted
      // would pass unnoticed.
      ADD_FAILURE() << message;
    } catch (const boost::escaped_list_error& e) {
      EXPECT_STREQ(e.what(), message.c_str());
    }
  }
}

}  // namespace
}  // namespace brimvault
