// Descriptor loading from a hand-built slot sequence, publishing, and calls from scripts
// checked against the descriptor.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "host/script/engine.h"
#include "host/script/printing.h"
#include "host/sdk/fnpub/fnpub.h"
#include "host/sdk/maxscript/maxscript.h"

namespace brimvault::host::script {
namespace {

// Builds a descriptor's 8-byte slots.
class Slots {
 public:
  // The cast to unsigned keeps the two's complement pattern, so -1 fills all 64 bits and reads
  // back as -1 when the slot is taken as signed.
  Slots& i(std::int64_t v) {
    slots_.push_back(static_cast<std::uint64_t>(v));
    return *this;
  }
  // Stores the address, not the text. The string must outlive every use of the slots, which holds
  // for the literals used here.
  Slots& s(const wchar_t* text) {
    slots_.push_back(reinterpret_cast<std::uintptr_t>(text));
    return *this;
  }
  // The pointer is good only while the Slots object lives and gets no further slots, since growing
  // the vector may move them.
  const void* data() const { return slots_.data(); }

 private:
  std::vector<std::uint64_t> slots_;
};

// IDs: 0 Echo(text) -> value, 1 Half(int) -> float, 2 Scale(float) -> bool, 3 Fail(text),
// 4 the getter of Count, 5 Raise(int) -> int.
Slots standard_slots() {
  // A function takes six slots: ID, name, a zero, result type, a zero and the parameter count.
  // Each parameter adds three: name, a zero and type. Half is thus 1, "Half", 0, TYPE_FLOAT, 0, 1,
  // then "n", 0, TYPE_INT.
  Slots s;
  s.i(0).s(L"Echo").i(0).i(TYPE_VALUE).i(0).i(1).s(L"text").i(0).i(TYPE_VALUE);
  s.i(1).s(L"Half").i(0).i(TYPE_FLOAT).i(0).i(1).s(L"n").i(0).i(TYPE_INT);
  s.i(2).s(L"Scale").i(0).i(TYPE_bool).i(0).i(1).s(L"f").i(0).i(TYPE_FLOAT);
  s.i(3).s(L"Fail").i(0).i(TYPE_VOID).i(0).i(1).s(L"why").i(0).i(TYPE_VALUE);
  s.i(5).s(L"Raise").i(0).i(TYPE_INT).i(0).i(1).s(L"kind").i(0).i(TYPE_INT);
  // After the properties marker a record has another shape: getter ID, setter ID, name, a zero and
  // type. The -1 stands for no setter, which makes Count read-only.
  s.i(FP_DESCRIPTOR_PROPERTIES).i(4).i(-1).s(L"Count").i(0).i(TYPE_INT);
  s.i(FP_DESCRIPTOR_END);
  return s;
}

// An interface whose functions are carried out in _dispatch_fn and whose calls are logged, so a
// test can tell a call that reached native code from one the engine refused beforehand.
class TestInterface : public FPStaticInterface {
 public:
  // Tests pass temporary Slots that are gone once the call ends, yet read functions and props
  // later, so the descriptor has to be read out during this call.
  void load(Interface_ID id, const wchar_t* name, std::uint16_t flag, const Slots& slots) {
    load_descriptor(id, name, 0, nullptr, flag, slots.data());
  }
  std::vector<FunctionID> calls;

 protected:
  FPStatus _dispatch_fn(FunctionID fid, TimeValue, FPValue& result, FPParams* p) override {
    // Logged before the switch, so calls that throw are recorded too and the getter of Count
    // includes its own call.
    calls.push_back(fid);
    switch (fid) {
      case 0:
        result.Load(TYPE_VALUE, p->params[0].v);
        return FPS_OK;
      case 1:
        // Dividing by 2.0 keeps the fraction: 5 gives 2.5, where an integer division would give 2.
        result.Load(TYPE_FLOAT, p->params[0].i / 2.0);
        return FPS_OK;
      case 2:
        result.Load(TYPE_bool, p->params[0].f > 1.0f);
        return FPS_OK;
      case 3:
        // Carries the script's own text into the exception, so the test can recognise it in the
        // error the script gets.
        throw MAXException(p->params[0].v->to_string(), 0);
      case 4:
        result.Load(TYPE_INT, static_cast<int>(calls.size()));
        return FPS_OK;
      case 5:
        // Raise is called with one argument, so params[1] lies past the end and the array's own
        // bounds check throws. The cast to void only discards the result.
        if (p->params[0].i == 1) (void)p->params[1];
        // An exception from outside the SDK's hierarchy, which the engine also has to turn into a
        // script error.
        if (p->params[0].i == 2) throw std::runtime_error("native failure");
        result.Load(TYPE_INT, p->params[0].i);
        return FPS_OK;
      default:
        return FPS_NO_SUCH_FUNCTION;
    }
  }
};

// Shared by the tests below. That works because each interface withdraws itself when it is
// destroyed, leaving the ID free for the next test.
constexpr Interface_ID kTestId(0x1234, 0x5678);

TEST(Descriptor, ReadsFunctionsParametersAndPropertiesUpToTheEndMarker) {
  TestInterface iface;
  iface.load(kTestId, L"DescTest", FP_CORE, standard_slots());
  // Five functions, although the IDs run up to 5: ID 4 belongs to the getter and has no function
  // record. The vector is indexed by position, not by ID.
  ASSERT_EQ(iface.functions.size(), 5u);
  const FPFunctionDef& half = iface.functions[1];
  EXPECT_EQ(half.ID, 1);
  EXPECT_EQ(half.internal_name, L"Half");
  EXPECT_EQ(half.result_type, TYPE_FLOAT);
  ASSERT_EQ(half.params.size(), 1u);
  EXPECT_EQ(half.params[0].internal_name, L"n");
  EXPECT_EQ(half.params[0].type, TYPE_INT);
  EXPECT_EQ(iface.functions[3].result_type, TYPE_VOID);
  ASSERT_EQ(iface.props.size(), 1u);
  EXPECT_EQ(iface.props[0].getter_ID, 4);
  EXPECT_EQ(iface.props[0].setter_ID, FP_NO_FUNCTION);
  EXPECT_EQ(iface.props[0].internal_name, L"Count");
  EXPECT_EQ(iface.props[0].prop_type, TYPE_INT);
  // The lookup ignores case and returns the function's ID, or FP_NO_FUNCTION's kind of value has
  // to be expected for others.
  EXPECT_EQ(iface.FindFn(L"scale"), 2);
  EXPECT_EQ(GetCOREInterface(kTestId), &iface);
}

TEST(Descriptor, WithoutPropertiesAndWithoutParameters) {
  TestInterface iface;
  // With a parameter count of 0 the end marker follows at once, and an ID need not start at 0.
  iface.load(kTestId, L"DescTest", FP_CORE,
             Slots().i(7).s(L"Nothing").i(0).i(TYPE_VOID).i(0).i(0).i(FP_DESCRIPTOR_END));
  ASSERT_EQ(iface.functions.size(), 1u);
  EXPECT_EQ(iface.functions[0].ID, 7);
  EXPECT_TRUE(iface.functions[0].params.empty());
  EXPECT_TRUE(iface.props.empty());
}

TEST(Descriptor, RefusesMalformedDescriptorsAndDuplicates) {
  struct Bad {
    Slots slots;
    std::uint16_t flag;
    const wchar_t* message;
  };
  // The null name and the count of -1 are the last slots of their descriptors, with no end marker
  // after them. The loader has to refuse at that point, because reading on would leave the array.
  const Bad cases[] = {
      {Slots().i(0).s(L"F").i(0).i(9).i(0).i(0).i(FP_DESCRIPTOR_END), FP_CORE,
       L"load_descriptor: DescTest: unsupported type code 9"},
      {Slots().i(0).s(nullptr), FP_CORE, L"load_descriptor: DescTest: a function name is null"},
      {Slots().i(0).s(L"F").i(0).i(1).i(0).i(0).i(0).s(L"f").i(0).i(1).i(0).i(0).i(
           FP_DESCRIPTOR_END),
       FP_CORE, L"load_descriptor: DescTest: function ID 0 used twice"},
      {Slots().i(0).s(L"F").i(0).i(1).i(0).i(-1), FP_CORE,
       L"load_descriptor: DescTest: F: bad parameter count -1"},
      {Slots().i(FP_DESCRIPTOR_END), 0,
       L"load_descriptor: DescTest: only core interfaces are supported"},
  };
  for (const Bad& bad : cases) {
    TestInterface iface;
    try {
      iface.load(kTestId, L"DescTest", bad.flag, bad.slots);
      ADD_FAILURE() << "accepted";
    } catch (const MAXException& e) {
      EXPECT_EQ(e.message, bad.message);
    }
    // iface is still alive here, so the null result shows that a refused descriptor was never
    // published, not that its destructor withdrew it.
    EXPECT_EQ(GetCOREInterface(kTestId), nullptr);
  }
  TestInterface first;
  first.load(kTestId, L"DescTest", FP_CORE, Slots().i(FP_DESCRIPTOR_END));
  TestInterface second;
  // The ID is new and the name differs from the first only in case, so it is the name alone that
  // makes this a duplicate.
  EXPECT_THROW(second.load(Interface_ID(1, 2), L"desctest", FP_CORE, Slots().i(FP_DESCRIPTOR_END)),
               MAXException);
}

TEST(Descriptor, DestructionWithdrawsTheInterface) {
  {
    TestInterface iface;
    iface.load(kTestId, L"DescTest", FP_CORE, standard_slots());
    // Publishing makes the interface's name a global that scripts can use. After destruction the
    // same script must find undefined and not a dangling interface.
    EXPECT_EQ(printed(run_text(L"DescTest").get()), L"<Interface:DescTest>");
  }
  EXPECT_EQ(GetCOREInterface(kTestId), nullptr);
  EXPECT_EQ(printed(run_text(L"DescTest").get()), L"undefined");
}

// Keeps the first line of an error and drops the source position after it. Without a line break
// find gives npos, and substr then returns the whole text. Other exception types are not caught,
// so a native one that got past the engine would fail the test.
std::wstring outcome(const std::wstring& source) {
  try {
    return printed(run_text(source).get());
  } catch (const MAXScriptException& e) {
    std::wstring d = e.description();
    return d.substr(0, d.find(L'\n'));
  }
}

TEST(Descriptor, ScriptCallsAreCheckedAndConvertedByTheDeclaredTypes) {
  TestInterface iface;
  iface.load(kTestId, L"DescTest", FP_CORE, standard_slots());
  // The order of the rows matters: Count expects 6 because its own call is the sixth to arrive.
  // Arguments are converted to the declared type first, so 5.9 becomes the integer 5 and Half
  // gives 2.5.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"DescTest.Echo \"hi\"", L"\"hi\""},
      {L"desctest.echo #(1)", L"#(1)"},
      {L"DescTest.Half 5", L"2.5"},
      {L"DescTest.Half 5.9", L"2.5"},
      {L"DescTest.Scale 2", L"true"},
      {L"DescTest.Count", L"6"},
      {L"DescTest.Fail \"bad thing\"", L"-- Runtime error: bad thing"},
      {L"DescTest.Raise 1",
       L"-- Runtime error: Argument index out of bounds, passed into a "
       L"MaxSDK::Array::operator[]"},
      {L"DescTest.Raise 2", L"-- Runtime error: native failure"},
      {L"DescTest.Half \"x\"", L"-- Unable to convert: \"x\" to type: Integer"},
      {L"DescTest.Half()", L"-- Argument count error: Half wanted 1, got 0"},
      {L"DescTest.Echo 1 2", L"-- Argument count error: Echo wanted 1, got 2"},
      {L"DescTest.Missing",
       L"-- Runtime error: Unknown property: \"Missing\" in <Interface:DescTest>"},
      {L"DescTest.Count = 3", L"-- Runtime error: Cannot set read-only property: Count"},
      {L"try (DescTest.Fail \"x\") catch \"caught\"", L"\"caught\""},
  };
  for (auto [source, expected] : cases) EXPECT_EQ(outcome(source), expected) << source;
  // Checks that fail before the call never reach the interface.
  EXPECT_EQ(iface.calls, (std::vector<FunctionID>{0, 0, 1, 1, 2, 4, 3, 5, 5, 3}));
}

}  // namespace
}  // namespace brimvault::host::script
