// The built-ins that touch the scene: time, render size and output, the scene file.
#include <climits>
#include <string>

#include "callable.h"
#include "engine.h"
#include "host/runtime/application.h"
#include "host/sdk/max.h"
#include "host/sdk/maxscript/exceptions.h"

namespace brimvault::host::script {

namespace {

// Times are whole frames in scripts: the host's ticks divided by the ticks per frame.
ValuePtr current_frame() {
  // Division truncates toward zero, so a time between frames reads as the frame nearer zero: at
  // 160 ticks per frame, time 500 gives 3 and time -500 gives -3.
  return new Integer(GetCOREInterface()->GetTime() / GetTicksPerFrame());
}

void set_current_frame(Value* frame) {
  const int number = frame->to_int();
  // Widened to 64 bits so the range test sees the true product. At 160 ticks per frame, frame
  // 13421772 gives 2147483520 and fits, while 13421773 gives 2147483680 and is refused.
  const long long time = static_cast<long long>(number) * GetTicksPerFrame();
  if (time < INT_MIN || time > INT_MAX) {
    throw RuntimeError(L"sliderTime " + std::to_wstring(number) + L" x " +
                       std::to_wstring(GetTicksPerFrame()) +
                       L" ticks per frame does not fit the scene's time");
  }
  GetCOREInterface()->SetTime(static_cast<TimeValue>(time), TRUE);
}

std::wstring::size_type folder_end(const std::wstring& path) {
  std::wstring::size_type cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? 0 : cut + 1;
}

// The same limits as a scene file's render size: bitmaps keep their sizes in 16 bits.
int render_size(const wchar_t* name, Value* v) {
  // A float is truncated before the test, so 640.9 is taken as 640 and 0.5 becomes 0 and is
  // refused.
  int size = v->to_int();
  if (size < 1 || size > 65535) {
    throw RuntimeError((std::wstring(name) + L" must be 1..65535, got: ").c_str(), v);
  }
  return size;
}

ValuePtr load_max_file(std::vector<ValuePtr>& args) {
  check_arg_count(L"loadMaxFile", args, 1);
  // Numbers and booleans also answer to_string with their printed text, so without this test the
  // integer 5 would be taken as a file named "5".
  if (!args[0]->is_kind_of(&String_class)) throw ConversionError(args[0].get(), L"String");
  return GetCOREInterface8()->LoadFromFile(args[0]->to_string()) ? &true_value : &false_value;
}

}  // namespace

void install_scene_builtins() {
  define_system_global(L"sliderTime", {current_frame, set_current_frame});
  define_system_global(L"currentTime", {current_frame, set_current_frame});
  define_system_global(
      L"renderWidth",
      {[] { return ValuePtr(new Integer(GetCOREInterface()->GetRendWidth())); },
       [](Value* v) { GetCOREInterface()->SetRendWidth(render_size(L"renderWidth", v)); }});
  define_system_global(
      L"renderHeight",
      {[] { return ValuePtr(new Integer(GetCOREInterface()->GetRendHeight())); },
       [](Value* v) { GetCOREInterface()->SetRendHeight(render_size(L"renderHeight", v)); }});
  define_system_global(
      L"rendOutputFilename",
      {[] { return ValuePtr(new String(GetCOREInterface()->GetRendFileBI().Name())); },
       [](Value* v) {
         if (!v->is_kind_of(&String_class)) throw ConversionError(v, L"String");
         GetCOREInterface()->GetRendFileBI().SetName(v->to_string());
       }});
  define_system_global(L"maxFilePath",
                       {[] {
                          // Worked out from the current file name at each read, so no separate
                          // copy of the folder has to be kept in step.
                          const std::wstring& name = application().file_name();
                          return ValuePtr(new String(name.substr(0, folder_end(name))));
                        },
                        {}});
  define_system_global(L"maxFileName",
                       {[] {
                          const std::wstring& name = application().file_name();
                          return ValuePtr(new String(name.substr(folder_end(name))));
                        },
                        {}});
  define_primitive(L"loadMaxFile", load_max_file);
}

}  // namespace brimvault::host::script
