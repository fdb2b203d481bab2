/*
 * Replaces a token by kHiddenToken, in a whole text or across a stream of writes whose boundaries
 * may cut the token in two. The writer holds back the last bytes until more arrive, so finish()
 * must follow the last write or they never reach the sink.
 */
#include "worker/host/hidden_token.h"

namespace brimvault::worker {

std::string hide_token(std::string_view text, std::string_view token) {
  // An empty token would match at once without shortening the text, and the loop would never end.
  if (token.empty()) return std::string(text);
  std::string out;
  for (;;) {
    const std::size_t found = text.find(token);
    out += text.substr(0, found);
    if (found == std::string_view::npos) return out;
    out += kHiddenToken;
    text.remove_prefix(found + token.size());
  }
}

TokenHidingWriter::TokenHidingWriter(std::string token, std::function<void(std::string_view)> sink)
    : token_(std::move(token)), sink_(std::move(sink)) {}

void TokenHidingWriter::write(std::string_view bytes) {
  pending_ += bytes;
  std::string out;
  std::size_t start = 0;
  if (!token_.empty()) {
    for (std::size_t found; (found = pending_.find(token_, start)) != std::string::npos;) {
      out.append(pending_, start, found - start);
      out += kHiddenToken;
      start = found + token_.size();
    }
  }
  // A token that starts in the last len-1 bytes may end in the next write.
  const std::size_t keep = token_.empty() ? 0 : token_.size() - 1;
  const std::size_t rest = pending_.size() - start;
  // With a 4-byte token and 10 bytes without a match, 7 go out and 3 wait.
  if (rest > keep) {
    out.append(pending_, start, rest - keep);
    start += rest - keep;
  }
  pending_.erase(0, start);
  if (!out.empty()) sink_(out);
}

void TokenHidingWriter::finish() {
  // What is left is shorter than the token, so it cannot contain a whole one.
  if (!pending_.empty()) sink_(pending_);
  pending_.clear();
}

}  // namespace brimvault::worker
