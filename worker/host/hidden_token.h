// The session token stays out of everything the worker shows or writes. What the host says may
// quote it - a failing startup script line, `QuorvaneUtil.RunBrimvaultDaemon <port> "<token>"`,
// is echoed on its error output - so every text from the host passes through here.
// Errors: none of its own; an exception from the sink passes through.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brimvault::worker {

/// What the token shows as.
inline constexpr std::string_view kHiddenToken = "[token]";

/// Returns `text` with every occurrence of `token` replaced by "[token]"; an empty token hides
/// nothing.
std::string hide_token(std::string_view text, std::string_view token);

/// Passes a stream of bytes on to a sink with every occurrence of the token replaced, also one
/// that arrives split across writes: the last bytes, which may begin the token, are held back
/// until the next write or finish().
class TokenHidingWriter {
 public:
  TokenHidingWriter(std::string token, std::function<void(std::string_view)> sink);

  /// Passes on what is known not to be the start of a token.
  void write(std::string_view bytes);
  /// Passes on the bytes held back; call it at the end of the stream.
  void finish();

 private:
  std::string token_;
  std::function<void(std::string_view)> sink_;
  std::string pending_;
};

}  // namespace brimvault::worker
