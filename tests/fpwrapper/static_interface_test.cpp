/*
 * Builds a small interface with the descriptor builder, then checks the tables it publishes and
 * the calls made through Invoke by ID. Arguments and results travel as tagged values, which the
 * wrapper turns into plain C++ parameters and back. All tests share one Probe, so its call counter
 * and last text carry over from test to test, and a test must note or reset them before relying on
 * them. Script values need an open allocation frame, so a test opens one before creating any.
 */
#include "fpwrapper/static_interface.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "host/sdk/fnpub/fnpub.h"
#include "host/sdk/maxscript/maxscript.h"

namespace brimvault::max3d::fpwrapper {
namespace {

// A small interface with three functions, two properties, then one more function.
class Probe : public FFStaticInterface<Probe, FP_CORE> {
 public:
  // Functions and properties draw IDs from one counter in the order of these calls: Echo 0,
  // Nothing 1, Fail 2, Count 3, Label 4, Scale 5. The tests below invoke by these numbers, so a
  // new registration belongs at the end.
  Probe() {
    FPDescriptorBuilder builder(this, Interface_ID(0x5eed0001, 0x5eed0002), L"FpwrapperProbe",
                                nullptr);
    // Echo has a parameter but no name is given for it, so it is published as Param1.
    builder.AddFunction(&Probe::Echo, L"Echo");
    // Nothing takes no parameters, so the surplus names must leave its published parameter list
    // empty.
    builder.AddFunction(&Probe::Nothing, L"Nothing", L"unused", L"names");
    builder.AddFunction(&Probe::Fail, L"Fail", L"message");
    builder.AddReadOnlyProperty(&Probe::Count, L"Count");
    builder.AddReadOnlyProperty(&Probe::Label, L"Label");
    builder.AddFunction(&Probe::Scale, L"Scale", L"index", L"text");
  }

  Value* Echo(const std::wstring& text) {
    ++calls;
    lastText = text;
    return &undefined;
  }
  bool Nothing() { return ++calls > 0; }
  // Each wide character is narrowed on its own, which keeps plain ASCII text such as "x" intact.
  void Fail(const std::wstring& message) {
    throw std::runtime_error(std::string(message.begin(), message.end()));
  }
  int Count() { return 42; }
  Value* Label() { return &undefined; }
  bool Scale(int index, const std::wstring& text) {
    ++calls;
    lastText = text;
    return index > 0;
  }

  int calls = 0;
  std::wstring lastText;
};

// The object is made on first use and then kept, so the interface ID belongs to a single Probe
// however many tests run.
Probe& probe() {
  static Probe instance;
  return instance;
}

// Script values made by a test live until its allocation frame closes.
class AllocationFrame {
 public:
  AllocationFrame() { push_alloc_frame(); }
  ~AllocationFrame() { pop_alloc_frame(); }
  AllocationFrame(const AllocationFrame&) = delete;
  AllocationFrame& operator=(const AllocationFrame&) = delete;
};

FPParams arguments_of(std::initializer_list<FPValue> values) {
  FPParams params;
  for (const FPValue& value : values) params.params.append(value);
  return params;
}

// The type tag tells the receiver which member to read, so tag and member have to be set as a
// pair.
FPValue int_value(int i) {
  FPValue value;
  value.type = TYPE_INT;
  value.i = i;
  return value;
}

FPValue script_value(Value* v) {
  FPValue value;
  value.type = TYPE_VALUE;
  value.v = v;
  return value;
}

TEST(FFStaticInterface, DescribesFunctionsAndPropertiesInRegistrationOrder) {
  Probe& p = probe();
  ASSERT_EQ(p.functions.size(), 4u);
  struct Expected {
    FunctionID id;
    const wchar_t* name;
    ParamType2 result;
    std::vector<std::wstring> params;
  };
  const Expected expected[] = {
      {0, L"Echo", TYPE_VALUE, {L"Param1"}},
      {1, L"Nothing", TYPE_bool, {}},
      {2, L"Fail", TYPE_VOID, {L"message"}},
      {5, L"Scale", TYPE_bool, {L"index", L"text"}},
  };
  // The index is the position among functions only, while the ID also counts properties: position
  // 3 holds Scale with ID 5.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const FPFunctionDef& f = p.functions[i];
    EXPECT_EQ(f.ID, expected[i].id);
    EXPECT_EQ(f.internal_name, expected[i].name);
    EXPECT_EQ(f.result_type, expected[i].result);
    ASSERT_EQ(f.params.size(), expected[i].params.size()) << i;
    for (std::size_t k = 0; k < f.params.size(); ++k) {
      EXPECT_EQ(f.params[k].internal_name, expected[i].params[k]);
    }
  }
  EXPECT_EQ(p.functions[3].params[0].type, TYPE_INT);
  EXPECT_EQ(p.functions[3].params[1].type, TYPE_VALUE);

  ASSERT_EQ(p.props.size(), 2u);
  EXPECT_EQ(p.props[0].getter_ID, 3);
  EXPECT_EQ(p.props[0].setter_ID, FP_NO_FUNCTION);
  EXPECT_EQ(p.props[0].internal_name, L"Count");
  EXPECT_EQ(p.props[0].prop_type, TYPE_INT);
  EXPECT_EQ(p.props[1].getter_ID, 4);
  EXPECT_EQ(p.props[1].prop_type, TYPE_VALUE);
}

TEST(FFStaticInterface, DispatchesByIdAndPacksResults) {
  Probe& p = probe();
  AllocationFrame frame;
  FPValue result;
  EXPECT_EQ(p.Invoke(3, 0, result, nullptr), FPS_OK);  // a property getter by its ID
  EXPECT_EQ(result.type, TYPE_INT);
  EXPECT_EQ(result.i, 42);

  FPParams scale = arguments_of({int_value(2), script_value(new String(L"abc"))});
  EXPECT_EQ(p.Invoke(5, 0, result, &scale), FPS_OK);
  EXPECT_EQ(result.type, TYPE_bool);
  // A bool result is carried in the integer member, as 1 for true.
  EXPECT_EQ(result.i, 1);
  EXPECT_EQ(p.lastText, L"abc");

  // A text argument whose value has no characters reaches the handler as empty text.
  FPParams empty = arguments_of({script_value(new String(static_cast<const MCHAR*>(nullptr)))});
  // The old text is planted so that an empty string afterwards can only come from this call.
  p.lastText = L"stale";
  EXPECT_EQ(p.Invoke(0, 0, result, &empty), FPS_OK);
  EXPECT_EQ(p.lastText, L"");
  EXPECT_EQ(result.type, TYPE_VALUE);
  EXPECT_TRUE(result.is_pointer);
  EXPECT_EQ(result.v, &undefined);
}

TEST(FFStaticInterface, ReportsUnknownIdsMissingArgumentsAndHandlerFailures) {
  Probe& p = probe();
  AllocationFrame frame;
  const int before = p.calls;
  FPValue result;
  // The valid IDs are 0 to 5, so 6 and -1 test both edges. An unknown ID is answered with a
  // status, not an exception.
  EXPECT_EQ(p.Invoke(6, 0, result, nullptr), FPS_NO_SUCH_FUNCTION);
  EXPECT_EQ(p.Invoke(-1, 0, result, nullptr), FPS_NO_SUCH_FUNCTION);

  // Scale wants two arguments and gets one, so reading index 1 of the parameter array throws. The
  // unchanged call count shows that this happens before the handler is entered.
  FPParams one = arguments_of({int_value(1)});
  try {
    p.Invoke(5, 0, result, &one);
    ADD_FAILURE() << "missing argument accepted";
  } catch (const MaxSDK::Util::OutOfRangeException& error) {
    EXPECT_STREQ(error.message(),
                 L"Argument index out of bounds, passed into a MaxSDK::Array::operator[]");
  }
  EXPECT_EQ(p.calls, before);

  FPParams x = arguments_of({script_value(new String(L"x"))});
  try {
    p.Invoke(2, 0, result, &x);
    ADD_FAILURE() << "handler failure swallowed";
  } catch (const MAXException& error) {
    // The handler threw a std::runtime_error. It reaches the caller as the host's own exception
    // type, with the text widened and the code 0.
    EXPECT_EQ(error.message, L"x");
    EXPECT_EQ(error.error_code, 0);
  }
}

}  // namespace
}  // namespace brimvault::max3d::fpwrapper
