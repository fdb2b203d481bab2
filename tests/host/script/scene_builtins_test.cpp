// The scene built-ins against the host runtime, with a real scene file in a temp folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/script/engine.h"
#include "host/script/printing.h"
#include "host/sdk/maxscript/maxscript.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::host::script {
namespace {

namespace fs = std::filesystem;

// Returns the complete error description, including the line with the source position, so the
// expected texts below contain both.
std::wstring eval(const std::wstring& source) {
  try {
    return printed(run_text(source).get());
  } catch (const MAXScriptException& e) {
    return e.description();
  }
}

// The scripts run in order against one loaded scene, and each sees the settings its predecessors
// left.
TEST(SceneBuiltins, LoadTheSceneAndReadAndSetItsSettings) {
  const fixtures::TempFolder temp;
  const fs::path& dir = temp.path();
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete before the load.
  std::ofstream(dir / "shot.max") << R"({"brimvaultScene": 1, "ticksPerFrame": 160, "frame": 3,
      "render": {"width": 320, "height": 200, "output": "C:\\out\\shot.exr"}})";
  std::wstring scene = (dir / "shot.max").wstring();
  // maxFilePath keeps the separator of the path loaded; printed strings double backslashes.
  const std::wstring folder =
      dir.wstring() + static_cast<wchar_t>(std::filesystem::path::preferred_separator);
  // Turns a path into its printed form, in which every backslash appears twice.
  auto escaped = [](const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) out += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
    return out;
  };

  // A missing file makes loadMaxFile return false instead of raising an error.
  EXPECT_EQ(eval(L"loadMaxFile @\"" + (dir / "none.max").wstring() + L"\""), L"false");
  EXPECT_EQ(eval(L"loadMaxFile @\"" + scene + L"\""), L"true");
  // The slider limit follows from 160 ticks per frame: 13421772 * 160 = 2147483520 fits a signed
  // 32-bit time, 13421773 * 160 = 2147483680 does not. After 65536 is refused, renderHeight still
  // reads 200, so a rejected value changes nothing. The pattern *.MAX finds shot.max, so matching
  // ignores case.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"maxFilePath", L"\"" + escaped(folder) + L"\""},
      {L"maxFileName", L"\"shot.max\""},
      {L"#(renderWidth, renderHeight)", L"#(320, 200)"},
      {L"rendOutputFilename", L"\"C:\\\\out\\\\shot.exr\""},
      {L"#(sliderTime, currentTime)", L"#(3, 3)"},
      {L"sliderTime = 7; currentTime", L"7"},
      {L"sliderTime = 13421772; currentTime", L"13421772"},
      {L"sliderTime = 13421773",
       L"-- Runtime error: sliderTime 13421773 x 160 ticks per frame does not fit the scene's "
       L"time\n-- In line 1: sliderTime = 13421773\n"},
      {L"renderWidth = 64; renderWidth", L"64"},
      {L"rendOutputFilename = \"D:\\\\x.png\"; rendOutputFilename", L"\"D:\\\\x.png\""},
      {L"maxFileName = \"x\"",
       L"-- Runtime error: Cannot assign to read-only global: maxFileName\n-- In line 1: "
       L"maxFileName = \"x\"\n"},
      {L"renderWidth = 0",
       L"-- Runtime error: renderWidth must be 1..65535, got: 0\n-- In line 1: renderWidth = 0\n"},
      {L"renderHeight = 65536; renderHeight",
       L"-- Runtime error: renderHeight must be 1..65535, got: 65536\n-- In line 1: "
       L"renderHeight = 65536; renderHeight\n"},
      {L"renderHeight", L"200"},
      {L"renderHeight = \"tall\"",
       L"-- Unable to convert: \"tall\" to type: Integer\n-- In line 1: renderHeight = \"tall\"\n"},
      {L"doesFileExist @\"" + scene + L"\"", L"true"},
      {L"getFiles @\"" + dir.wstring() + L"/*.MAX\"",
       L"#(\"" + escaped(dir.wstring() + L"/shot.max") + L"\")"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(eval(source), expected) << source;
}

}  // namespace
}  // namespace brimvault::host::script
