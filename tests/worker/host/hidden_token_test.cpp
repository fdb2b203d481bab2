/*
 * Checks that a secret token is replaced by "[token]" in text, both in one piece through
 * hide_token() and as a stream through TokenHidingWriter. The writer passes bytes to a callback
 * and keeps back a tail that might begin a token, so finish() has to follow the last write. The
 * stream test uses the result of hide_token() as its reference.
 */
#include "worker/host/hidden_token.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace brimvault::worker {
namespace {

// Matches are taken from the left without overlap, so "aaaa" holds "aa" twice, not three times. An
// empty token leaves the text unchanged.
TEST(HiddenToken, EveryOccurrenceIsReplaced) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"RunBrimvaultDaemon 4 \"abc\"", "abc", "RunBrimvaultDaemon 4 \"[token]\""},
      {"abcabc-abc", "abc", "[token][token]-[token]"},
      {"aaaa", "aa", "[token][token]"},
      {"ab", "abc", "ab"},
      {"nothing to hide", "", "nothing to hide"},
  };
  for (const auto& [text, token, hidden] : cases) {
    EXPECT_EQ(hide_token(text, token), hidden) << text;
  }
}

// The stream cut at every place, and one byte at a time: the token never gets through whole.
TEST(HiddenToken, ATokenSplitAcrossWritesIsReplacedToo) {
  const std::string token = "0123456789abcdef";
  // Holds the token in quotes, twice back to back, and as mere beginnings, the last at the very
  // end where only finish() can release it.
  const std::string text = "-- In line 1: QuorvaneUtil.RunBrimvaultDaemon 40123 \"" + token +
                           "\"\n" + token + token + "01234 tail 0123";
  const std::string hidden = hide_token(text, token);
  // Pins the reference to a literal first; otherwise the same mistake in both implementations
  // could go unnoticed.
  ASSERT_EQ(hidden,
            "-- In line 1: QuorvaneUtil.RunBrimvaultDaemon 40123 \"[token]\"\n[token][token]01234 "
            "tail 0123");
  std::vector<std::vector<std::size_t>> cuts;
  // Cuts at 0 and at the full size make one of the two writes empty.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) cuts.push_back({cut});
  std::vector<std::size_t> every;
  for (std::size_t cut = 1; cut < text.size(); ++cut) every.push_back(cut);
  cuts.push_back(every);
  for (const std::vector<std::size_t>& at : cuts) {
    std::string out;
    TokenHidingWriter writer(token, [&](std::string_view bytes) {
      EXPECT_EQ(std::string(bytes).find(token), std::string::npos);
      out += bytes;
    });
    std::size_t from = 0;
    for (const std::size_t cut : at) {
      writer.write(std::string_view(text).substr(from, cut - from));
      from = cut;
    }
    writer.write(std::string_view(text).substr(from));
    writer.finish();
    EXPECT_EQ(out, hidden) << "cut at " << at.front() << " of " << at.size();
  }
}

TEST(HiddenToken, BytesHeldBackComeOutAtTheEnd) {
  std::string out;
  TokenHidingWriter writer("secret", [&](std::string_view bytes) { out += bytes; });
  writer.write("a line ending in sec");
  // The last five bytes, "n sec", are held: one less than the token's six, the longest part of a
  // token that can still be incomplete.
  EXPECT_EQ(out, "a line ending i");
  writer.finish();
  EXPECT_EQ(out, "a line ending in sec");
}

}  // namespace
}  // namespace brimvault::worker
