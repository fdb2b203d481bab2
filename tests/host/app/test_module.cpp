// A plug-in module for the loader tests, built once per variant: it reports its start-up,
// LibInit and unload on standard output and publishes a small interface through the
// descriptor loader.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "host/sdk/fnpub/fnpub.h"
#include "host/sdk/maxscript/maxscript.h"
#include "host/sdk/plugin_exports.h"

namespace {

// Output sent to a file is held in a buffer, so each line is flushed at once to keep its place
// among lines written by other means.
void say(const char* what) {
  std::printf("%s %s\n", what, TEST_MODULE_NAME);
  std::fflush(stdout);
}

// Functions: 0 Greet(text) -> value, 1 Add(int, int) -> int, 2 Ratio(float) -> bool,
// 3 Fail(text) -> none, 4 Refuse() -> value (a std::exception); property 5 Name -> value.
class TestInterface : public FPStaticInterface {
 public:
  TestInterface() {
    say("construct");
    // A function takes six slots (ID, name, 0, result type, 0, parameter count) and then three for
    // each parameter (name, 0, type), so Add with two parameters fills twelve. A property takes
    // five: getter ID, setter ID, name, 0, type. A count that disagrees with the parameters after
    // it would make the loader read every later slot in the wrong role.
    std::uint64_t slots[] = {0,
                             text(L"Greet"),
                             0,
                             TYPE_VALUE,
                             0,
                             1,
                             text(L"who"),
                             0,
                             TYPE_VALUE,
                             1,
                             text(L"Add"),
                             0,
                             TYPE_INT,
                             0,
                             2,
                             text(L"a"),
                             0,
                             TYPE_INT,
                             text(L"b"),
                             0,
                             TYPE_INT,
                             2,
                             text(L"Ratio"),
                             0,
                             TYPE_bool,
                             0,
                             1,
                             text(L"f"),
                             0,
                             TYPE_FLOAT,
                             3,
                             text(L"Fail"),
                             0,
                             TYPE_VOID,
                             0,
                             1,
                             text(L"why"),
                             0,
                             TYPE_VALUE,
                             4,
                             text(L"Refuse"),
                             0,
                             TYPE_VALUE,
                             0,
                             0,
                             marker(FP_DESCRIPTOR_PROPERTIES),
                             5,
                             marker(-1),
                             text(L"Name"),
                             0,
                             TYPE_VALUE,
                             marker(FP_DESCRIPTOR_END)};
    load_descriptor(Interface_ID(TEST_MODULE_ID, 0x7e57), TEST_MODULE_INTERFACE, 0, nullptr,
                    FP_CORE, slots);
  }
  ~TestInterface() override { say("unload"); }

 protected:
  // The cases must match the IDs in the slots above. Arguments are read without checks here,
  // because the host compares their number and converts their types from the descriptor before a
  // script's call gets this far.
  FPStatus _dispatch_fn(FunctionID fid, TimeValue, FPValue& result, FPParams* p) override {
    switch (fid) {
      case 0:
        result.Load(TYPE_VALUE, new String(std::wstring(L"Hello, ") + p->params[0].v->to_string()));
        return FPS_OK;
      case 1:
        result.Load(TYPE_INT, p->params[0].i + p->params[1].i);
        return FPS_OK;
      case 2:
        result.Load(TYPE_bool, p->params[0].f > 0.5f);
        return FPS_OK;
      case 3:
        // Cases 3 and 4 fail with different exception types, so the tests can see that the host
        // reports both as runtime errors.
        throw MAXException(p->params[0].v->to_string(), 0);
      case 4:
        throw RuntimeError(L"refused by the module");
      case 5:
        result.Load(TYPE_VALUE, new String(TEST_MODULE_INTERFACE));
        return FPS_OK;
      default:
        return FPS_NO_SUCH_FUNCTION;
    }
  }

 private:
  static std::uint64_t text(const wchar_t* s) { return reinterpret_cast<std::uintptr_t>(s); }
  // Widening through a signed 64-bit value keeps the sign, so -1 fills the slot with ones instead
  // of only its low half.
  static std::uint64_t marker(std::int32_t v) {
    return static_cast<std::uint64_t>(std::int64_t{v});
  }
};

// As a global it is constructed while the library loads, before the host can ask for LibVersion or
// call LibInit, and destroyed when the library is unloaded. That is why even a refused module
// prints its construct and unload lines.
TestInterface the_interface;

}  // namespace

// The wide literal is joined with the variant's name at compile time, so the returned pointer
// stays valid as long as the module is loaded.
const wchar_t* LibDescription() {
  return L"Loader test module " TEST_MODULE_WIDE_NAME;
}
void LibInit() {
  say("init");
}
// Set for each variant at build time. A value the host does not accept gets the module unloaded
// without LibInit being called.
std::uint32_t LibVersion() {
  return TEST_MODULE_VERSION;
}
