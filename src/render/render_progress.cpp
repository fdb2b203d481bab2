/*
 * Turns the renderer's title and progress calls into lines on the worker's session socket.
 * SetTitle stores the cleaned title, and Progress builds its report from it: a title line with the
 * percent, then a number that is a real percentage only while the title names the image rendering
 * itself. SetPass rescales that number so that several passes fill one range from 0 to 100. The
 * callback's lock guards title, prefix and pass figures, while the one-second throttle rests on a
 * tick shared by the whole process.
 */
#include "render/render_progress.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <string_view>
#include <utility>

#include "farm/farm_requests.h"
#include "farm/pump.h"
#include "net/simple_socket.h"
#include "platform/clock.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {
namespace {

// Shared by every callback and render thread of the process, and never reset, so the throttle
// holds across passes, frames and jobs.
std::atomic<std::uint32_t> last_progress_tick{0};

std::wstring lower_case(std::wstring_view text) {
  std::wstring lowered(text);
  for (wchar_t& c : lowered) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return lowered;
}

bool contains(std::wstring_view text, std::wstring_view part) {
  return text.find(part) != std::wstring_view::npos;
}

// Titles some renderers set while they prepare the scene: noise in a farm's log.
bool is_scene_preparation_title(const std::wstring& title) {
  constexpr std::array<std::wstring_view, 5> kPreparation = {
      L"loading bitmaps ", L"updating object ", L"updating instances ",
      L"updating transformation matrices ", L"compiling geometry "};
  const std::wstring lowered = lower_case(title);
  return std::any_of(kPreparation.begin(), kPreparation.end(),
                     [&](std::wstring_view part) { return contains(lowered, part); });
}

// Trailing line ends go; inner carriage returns vanish and line feeds become blanks.
std::wstring cleaned_title(const MCHAR* title) {
  // A null title counts as empty. An inner CR LF pair leaves a single blank, since the CR is
  // erased before the LF is replaced.
  std::wstring text = title != nullptr ? title : L"";
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  std::erase(text, L'\r');
  std::replace(text.begin(), text.end(), L'\n', L' ');
  return text;
}

std::wstring one_decimal(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(value));
  return to_wstring(text);
}

}  // namespace

// The bare forms must match the whole title while the others may occur anywhere, so "Rendering
// shadows" is still sent as an ordinary status line.
bool IsProgressTitle(const std::wstring& title) {
  const std::wstring lowered = lower_case(title);
  return contains(lowered, L"rendering image") || contains(lowered, L"rendering pass") ||
         lowered == L"rendering..." || contains(lowered, L"quality reached:") ||
         contains(lowered, L"%  rendering") || lowered == L"rendering";
}

BrimvaultRenderCallback::BrimvaultRenderCallback(win32::simple_socket& socket, std::wstring prefix)
    : session(socket), titlePrefix(std::move(prefix)) {}

BrimvaultRenderCallback::~BrimvaultRenderCallback() = default;

void BrimvaultRenderCallback::SetTitle(const MCHAR* title) {
  // Held across the send, so a Progress call on another thread cannot put its lines in between or
  // read a half-changed title.
  const std::scoped_lock held(lock);
  std::wstring cleaned = cleaned_title(title);
  const bool send =
      !IsProgressTitle(cleaned) && !(filterStatusTitles && is_scene_preparation_title(cleaned));
  if (send) {
    try {
      send_stdout(cleaned, session);
    } catch (const std::exception&) {
      // A title the wire cannot carry (a broken surrogate) is dropped; the renderer goes on.
    }
  }
  // Stored even when the title was not sent, because Progress reports under it.
  lastTitle = std::move(cleaned);
}

int BrimvaultRenderCallback::Progress(int done, int total) {
  {
    const std::scoped_lock held(lock);
    // Leaves before the tick is touched, so calls under this title do not use up the next report's
    // second.
    if (lastTitle == L"Initializing Ray Server") return RENDPROG_CONTINUE;
  }
  const std::uint32_t now = platform::tick_count();
  // Unsigned subtraction survives the wrap of the 32-bit tick: from 0xFFFFFF00 to 0x00000300 is
  // 0x400, or 1024 ms, and a report is due. The value is widened before abs because the lowest
  // 32-bit number has no positive counterpart.
  const auto since_last = static_cast<std::int32_t>(now - last_progress_tick.load());
  if (std::abs(static_cast<std::int64_t>(since_last)) < 1000 || total == 0) {
    return RENDPROG_CONTINUE;
  }
  last_progress_tick.store(now);
  // Runs without the lock, so other threads can set titles meanwhile; the title reported below may
  // be newer than the one tested above.
  pump_window_messages();

  const std::scoped_lock held(lock);
  // More done than total is capped, so 12 of 10 reports 100.
  const float percent =
      static_cast<float>(std::min(done, total)) * 100.0f / static_cast<float>(total);
  bool progress_title = false;
  try {
    // At zero percent no title line goes out and the value below is -1, even under a progress
    // title.
    if (percent > 0.0f) {
      session.send(to_utf8(L"FUNCTION: SETTITLE " + titlePrefix + lastTitle + L" - " +
                           one_decimal(percent) + L"%"));
      progress_title = IsProgressTitle(lastTitle);
    }
    const std::wstring value =
        progress_title ? to_wstring(percent * passScale + passBase) : std::wstring(L"-1");
    session.send(to_utf8(L"FUNCTION: PROGRESS " + value));
  } catch (const win32::simple_socket_error& error) {
    brimvault_log << "caught simple socket excetion when handling progress: " << error.what()
                  << std::endl;
  } catch (const std::exception& error) {
    // A title the wire cannot carry (a broken surrogate) must not reach the renderer either.
    brimvault_log << "caught exception when handling progress: " << error.what() << std::endl;
  }
  return RENDPROG_CONTINUE;
}

// Replaces the constructor's prefix and must precede the pass's progress calls. Pass 2 of 4 gives
// base 25 and scale 0.25, so 50 percent of that pass is reported as 37.5. passCount must not be
// zero, as both figures divide by it.
void BrimvaultRenderCallback::SetPass(int pass, int passCount) {
  const std::scoped_lock held(lock);
  titlePrefix = L"Pass " + to_wstring(pass) + L" of " + to_wstring(passCount) + L" - ";
  passBase = static_cast<float>(pass * 100 - 100) / static_cast<float>(passCount);
  passScale = 1.0f / static_cast<float>(passCount);
}

}  // namespace brimvault
