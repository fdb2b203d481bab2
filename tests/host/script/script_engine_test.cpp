// The script subset, by scripts and what they print and return, or the error they raise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/script/engine.h"
#include "host/script/printing.h"
#include "host/sdk/maxscript/maxscript.h"
#include "platform/fault.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::host::script {
namespace {

// Runs `source` with output captured; gives the output, "=> ", then the result's printed form,
// or the error's description in place of the result.
std::wstring run(const std::wstring& source) {
  MAXScript_TLS* tls = get_thread_locals(thread_locals_index);
  // Held by a ValuePtr for the whole function, because the thread's state gets only a plain
  // pointer to it.
  ValuePtr out = new StringStream;
  CharStream* saved = tls->current_stdout;
  tls->current_stdout = static_cast<CharStream*>(out.get());
  std::wstring result;
  try {
    result = L"=> " + printed(run_text(source).get());
  } catch (const MAXScriptException& e) {
    result = e.description();
  }
  // Reached after success and after a script error alike. The old stream must be back before out
  // is released, or the thread would keep a pointer to a freed stream.
  tls->current_stdout = saved;
  // Output comes first, so print (1 + 2) gives "3", a line break and then "=> 3". Output written
  // before an error is kept as well.
  return std::wstring(out->to_string()) + result;
}

struct Case {
  const wchar_t* source;
  const wchar_t* expected;
};

// Indexes start at 1, for arrays and strings alike. Reading past the end of an array gives
// undefined, while writing there extends it: a[2] = 7 on an empty array fills slot 1 with
// undefined. An empty script returns OK.
const Case kValues[] = {
    {L"\"a\\\"b\\\\c\\td\\ne\"", L"=> \"a\\\"b\\\\c\\td\\ne\""},
    {L"@\"C:\\temp\\new\"", L"=> \"C:\\\\temp\\\\new\""},
    {L"42", L"=> 42"},
    {L"2.5", L"=> 2.5"},
    {L"3.0", L"=> 3.0"},
    {L"true", L"=> true"},
    {L"FALSE", L"=> false"},
    {L"undefined", L"=> undefined"},
    {L"ok", L"=> OK"},
    {L"#(1, \"two\", #(3))", L"=> #(1, \"two\", #(3))"},
    {L"#()", L"=> #()"},
    {L"#(4, 5, 6).count", L"=> 3"},
    {L"a = #(4, 5, 6); a[2]", L"=> 5"},
    {L"a = #(4); a[3]", L"=> undefined"},
    {L"a = #(); a[2] = 7; a", L"=> #(undefined, 7)"},
    {L"\"hello\".count", L"=> 5"},
    {L"\"hello\"[2]", L"=> \"e\""},
    {L"#name", L"=> #name"},
    {L"", L"=> OK"},
};

// Two integers divide without a fraction, and integer addition wraps at 32 bits. A local ends with
// its parentheses, so hidden is undefined outside them. The loop from 10 to 1 by -4 yields 10, 6
// and 2, and stops because -2 lies past the limit.
const Case kExpressions[] = {
    {L"1 + 2 * 3", L"=> 7"},
    {L"(1 + 2) * 3", L"=> 9"},
    {L"7 / 2", L"=> 3"},
    {L"7 / 2.0", L"=> 3.5"},
    {L"-3 - -4", L"=> 1"},
    {L"2147483647 + 1", L"=> -2147483648"},
    {L"\"ab\" + \"cd\"", L"=> \"abcd\""},
    {L"1 < 2 and 2 <= 2 and 3 > 2 and (3 >= 4) == false", L"=> true"},
    {L"\"a\" == \"a\" and 1 == 1.0 and 1 != 2 and not (#() == #())", L"=> true"},
    {L"false or true", L"=> true"},
    {L"x = 5\nx += 2\nx", L"=> 7"},
    {L"(1; 2; 3)", L"=> 3"},
    {L"(\n  local v = 10\n  v * 2\n)", L"=> 20"},
    {L"(local hidden = 1); hidden", L"=> undefined"},
    {L"(local a = 1, b = a + 1; a + b)", L"=> 3"},
    {L"(global g1 = 4, g2); #(g1, g2)", L"=> #(4, undefined)"},
    {L"if 1 > 2 then \"yes\" else \"no\"", L"=> \"no\""},
    {L"if false then 1", L"=> undefined"},
    {L"if true do 5", L"=> 5"},
    {L"(\n  if false then 1\n  else 2\n)", L"=> 2"},
    {L"s = 0; for i = 1 to 4 do s += i; s", L"=> 10"},
    {L"for i = 10 to 1 by -4 collect i", L"=> #(10, 6, 2)"},
    {L"for v in #(1, 2) collect v * 10", L"=> #(10, 20)"},
    {L"n = 0; while n < 3 do n += 1; n", L"=> 3"},
    {L"fn twice x = x * 2; twice 21", L"=> 42"},
    {L"fn add a b = a + b\nadd 1 (add 2 3)", L"=> 6"},
    {L"fn answer = 42; answer()", L"=> 42"},
    {L"fn early x = (if x then return 1; 2); #(early true, early false)", L"=> #(1, 2)"},
    {L"fn fact n = if n <= 1 then 1 else n * fact (n - 1); fact 10", L"=> 3628800"},
    {L"try (throw \"boom\") catch (getCurrentException())", L"=> \"Runtime error: boom\""},
    {L"try (1 + \"a\") catch \"caught\"", L"=> \"caught\""},
    {L"\"12\" as integer + 1", L"=> 13"},
    {L"(3 as string) + \"x\"", L"=> \"3x\""},
    {L"(#abc as string) + \"x\"", L"=> \"abcx\""},
    {L"execute \"1 + 1\"", L"=> 2"},
    {L"a = #(); append a 1; a", L"=> #(1)"},
    {L"-- a comment\n/* and\nanother */ 5", L"=> 5"},
    {L"Abc = 3; abc", L"=> 3"},
};

// print writes the form a script would need, with quotes, while format writes the bare text.
// format has no escape for a percent sign: in "100%%" each one takes an argument, so 1 and 2
// follow 100 directly. A name loses its # only when it is the argument itself, not inside an
// array.
const Case kOutput[] = {
    {L"print (1 + 2)", L"3\n=> 3"},
    {L"print \"s\"", L"\"s\"\n=> \"s\""},
    {L"format \"% and %\\n\" \"text\" 2.5", L"text and 2.5\n=> OK"},
    {L"format \"100%%\" 1 2", L"10012=> OK"},
    {L"format \"%|%\" #abc #(#abc)", L"abc|#(#abc)=> OK"},
};

// Each description ends with the line at fault and its number, which may be an empty line at the
// end of the script. The left operand decides the conversion, so "a" + 1 fails on turning 1 into a
// String. A bare throw() in a catch raises the caught error again with its text unchanged.
const Case kErrors[] = {
    {L"print (1 +)", L"-- Syntax error: at ), expected an expression\n-- In line 1: print (1 +)\n"},
    {L"(\n1\n", L"-- Syntax error: at end of script, expected \")\"\n-- In line 3: \n"},
    {L"\"open", L"-- Syntax error: unterminated string\n-- In line 1: \"open\n"},
    {L"x = \"a\"\nx + 1", L"-- Unable to convert: 1 to type: String\n-- In line 2: x + 1\n"},
    {L"x = 1\ny = x / 0", L"-- Runtime error: Integer divide by zero\n-- In line 2: y = x / 0\n"},
    {L"x = 5; x 3",
     L"-- Type error: Call needs function or class, got: 5\n-- In line 1: x = 5; x 3\n"},
    {L"nothing 3",
     L"-- Type error: Call needs function or class, got: undefined\n-- In line 1: nothing 3\n"},
    {L"fn f a = a; f 1 2",
     L"-- Argument count error: f wanted 1, got 2\n-- In line 1: fn f a = a; f 1 2\n"},
    {L"if 1 then 2", L"-- Type error: if needs a Boolean, got: 1\n-- In line 1: if 1 then 2\n"},
    {L"#(1)[0]", L"-- Runtime error: Array index out of bounds: 0\n-- In line 1: #(1)[0]\n"},
    {L"undefined + 1",
     L"-- Runtime error: No \"+\" function for undefined\n-- In line 1: undefined + 1\n"},
    {L"1e30 as integer",
     L"-- Unable to convert: 1e+30 to type: Integer\n-- In line 1: 1e30 as integer\n"},
    {L"\"x\" as integer",
     L"-- Unable to convert: \"x\" to type: Integer\n-- In line 1: \"x\" as integer\n"},
    {L"try (1 / 0) catch (throw())",
     L"-- Runtime error: Integer divide by zero\n-- In line 1: try (1 / 0) catch (throw())\n"},
    {L"print \"a\"\nprint 1 2",
     L"\"a\"\n-- Argument count error: print wanted 1, got 2\n-- In line 2: print 1 2\n"},
    {L"fn loop n = loop n; loop 1",
     L"-- Runtime error: Call stack overflow in loop\n-- In line 1: fn loop n = loop n; loop 1\n"},
};

// Every table row becomes a test of its own, so one failing script does not hide the others.
class ScriptTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScriptTable, PrintsAndReturns) {
  EXPECT_EQ(run(GetParam().source), GetParam().expected);
}

// The four prefixes keep the groups apart in test names, which lets one table be run by itself
// with a filter.
INSTANTIATE_TEST_SUITE_P(Values, ScriptTable, ::testing::ValuesIn(kValues));
INSTANTIATE_TEST_SUITE_P(Expressions, ScriptTable, ::testing::ValuesIn(kExpressions));
INSTANTIATE_TEST_SUITE_P(Output, ScriptTable, ::testing::ValuesIn(kOutput));
INSTANTIATE_TEST_SUITE_P(Errors, ScriptTable, ::testing::ValuesIn(kErrors));

TEST(ScriptText, ConversionsOfPlainValuesAndTheirLimits) {
  ValuePtr text = new String(L"abc");
  EXPECT_STREQ(text->to_string(), L"abc");
  // The temporary ValuePtr lives until the end of the comparison, so the text from to_string is
  // still there when it is read.
  EXPECT_STREQ(ValuePtr(new Integer(-7))->to_string(), L"-7");
  EXPECT_STREQ(undefined.to_string(), L"undefined");
  EXPECT_STREQ(ValuePtr(run_text(L"#(1, \"a\")"))->to_string(), L"#(1, \"a\")");
  EXPECT_TRUE(true_value.to_bool());
  // Conversions do not guess: a string is not a Boolean, and the print function has no text form,
  // so both raise ConversionError.
  EXPECT_THROW(text->to_bool(), ConversionError);
  EXPECT_THROW(ValuePtr(run_text(L"print"))->to_string(), ConversionError);
}

// Names ignore the case of ASCII letters only, as in the C locale the host starts in. A module
// that sets a locale of its own must not change which variable or name a script finds.
TEST(ScriptText, NamesIgnoreAsciiCaseWhateverTheLocale) {
  // Copied into a string because the buffer setlocale returns may be overwritten by the next call
  // to it.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // A failed setlocale changes nothing, so skipping here needs no restore.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale here";
  const Case cases[] = {
      {L"Abc = 3; aBC", L"=> 3"},
      {L"(local Xy = 1; xY)", L"=> 1"},
      {L"#ABC == #abc", L"=> true"},
      {L"(local \u00E9 = 1; \u00C9)", L"=> undefined"},
      {L"(\"\u00C9\" as name) == (\"\u00E9\" as name)", L"=> false"},
      {L"fn \u00C5f = 1; \u00E5f", L"=> undefined"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.source), c.expected) << c.source;
  // The checks above do not stop the test on failure, so this line is reached and later tests get
  // their locale back.
  std::setlocale(LC_ALL, saved.c_str());
}

// Incomplete means that more input could still complete the script, such as an open parenthesis or
// string. A stray closing parenthesis is wrong whatever follows, so it counts as finished and its
// error can be shown.
TEST(ScriptText, ListenerKnowsWhenALineIsUnfinished) {
  EXPECT_TRUE(is_incomplete(L"(\n1 +"));
  EXPECT_TRUE(is_incomplete(L"x = \"abc"));
  EXPECT_FALSE(is_incomplete(L"(1)"));
  EXPECT_FALSE(is_incomplete(L"print )"));
}

TEST(ScriptText, WidePrintfTakesWideStrings) {
  ValuePtr out = new StringStream;
  // Here %s takes a wide string and %S a narrow one, as in the wide printf of Windows. Standard C
  // reads %s as narrow even in the wide functions.
  static_cast<CharStream*>(out.get())->printf(L"[%s|%5d|%-3s|%.2f|%%|%S]", L"wide", 42, L"a", 1.5,
                                              "n");
  EXPECT_STREQ(out->to_string(), L"[wide|   42|a  |1.50|%|n]");
}

TEST(ScriptText, FileStreamReadsEveryEncodingAndReplacesWhatIsBroken) {
  const fixtures::TempFolder temp;
  const std::filesystem::path& dir = temp.path();
  // Without a byte order mark the bytes are read as UTF-8; a mark selects the encoding and is not
  // part of the text. In the UTF-16 rows D83D DE00 joins into U+1F600, while a lone D800 or DC00
  // becomes U+FFFD. Those rows contain zero bytes and so need an explicit length, and a literal is
  // split where a hex escape would swallow the next letter.
  const std::pair<std::string, std::wstring> cases[] = {
      {"plain \xC3\xA9", L"plain \u00E9"},
      {"\xEF\xBB\xBF"
       "bom \xC3\xA9",
       L"bom \u00E9"},
      {"\xEF\xBB\xBF\xFF"
       "x",
       L"\uFFFDx"},
      {std::string("\xFF\xFE"
                   "h\0\x3D\xD8\x00\xDE",
                   8),
       L"h\U0001F600"},
      {std::string("\xFF\xFE\x00\xD8\x31\0\x00\xDC", 8), L"\uFFFD1\uFFFD"},
  };
  for (const auto& [bytes, text] : cases) {
    std::filesystem::path file = dir / "script.ms";
    // Binary mode keeps the bytes exactly as given. The temporary stream is closed at the end of
    // the statement, before the file is opened for reading.
    std::ofstream(file, std::ios::binary) << bytes;
    ValuePtr stream = new FileStream;
    auto* source = static_cast<FileStream*>(stream.get());
    ASSERT_EQ(source->open(file.wstring().c_str(), L"r", 0xFFFFFFFFu), source);
    std::wstring read;
    // Reads one character at a time until WEOF, as a parser would.
    for (wint_t c = source->get_char(); c != WEOF; c = source->get_char()) read += wchar_t(c);
    EXPECT_EQ(read, text) << bytes;
  }
}

std::wstring repeated(const std::wstring& text, int count) {
  std::wstring out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

TEST(ScriptLimits, DeepSourcesAndDeepValuesEndInAScriptErrorNotAStackOverflow) {
  // This message comes from parsing, before anything runs. The other limits in the table act while
  // the script runs or while its result is printed.
  const std::wstring tooDeep = L"expression nested too deeply";
  const std::wstring printDepth = L"Print stack overflow: arrays nested deeper than 1000 levels";
  // A function whose body nests 30 levels deep, called 200 times over.
  const std::wstring deepCalls = L"fn f n = if n == 0 then 0 else " + repeated(L"(", 30) +
                                 L"f (n - 1)" + repeated(L")", 30) + L"; f 200";
  // The long sum has no parentheses but still builds a tree 40000 levels deep. Building 200000
  // nested arrays works, and only printing them fails. deepCalls stays at 200 calls, but with 30
  // parentheses in each it opens some 6000 nested expressions and hits the limit on those first.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {repeated(L"(", 20000) + L"1" + repeated(L")", 20000), tooDeep},
      {L"1" + repeated(L" + 1", 40000), tooDeep},
      {repeated(L"- ", 20000) + L"1", tooDeep},
      {repeated(L"not ", 20000) + L"true", tooDeep},
      {repeated(L"#(", 20000) + repeated(L")", 20000), tooDeep},
      {L"a = #(); for i = 1 to 200000 do a = #(a); a", printDepth},
      {deepCalls, L"Call stack overflow in expression"},
  };
  for (const auto& [source, error] : cases) {
    const std::wstring result = run(source);
    // Searches for the message instead of comparing the whole text, as the description also holds
    // the source line. The failure text is cut to 80 and 300 characters for the same reason.
    EXPECT_NE(result.find(error), std::wstring::npos)
        << std::string(source.begin(), source.begin() + std::min<std::size_t>(source.size(), 80))
        << " gave "
        << std::string(result.begin(), result.begin() + std::min<std::size_t>(result.size(), 300));
  }
  // An array that holds itself; the cycle is broken afterwards, or it would outlive the test.
  EXPECT_NE(run(L"s = #(); append s s; s").find(printDepth), std::wstring::npos);
  EXPECT_EQ(run(L"s[1] = 0; s"), L"=> #(0)");
  // Within the limits the same shapes work, and a deep array is freed without recursion.
  EXPECT_EQ(run(L"1" + repeated(L" + 1", 900)), L"=> 901");
  // 190 nested parentheses must still parse.
  EXPECT_EQ(run(repeated(L"(", 190) + L"7" + repeated(L")", 190)), L"=> 7");
  EXPECT_EQ(run(L"a = #(); for i = 1 to 200000 do a = #(a); a = 0"), L"=> 0");
  // Exactly at the print limit: 999 wraps around the innermost empty array make 1000 levels, and
  // each level prints three characters, "#(" and ")", which gives 3000.
  EXPECT_EQ(run(L"a = #(); for i = 1 to 999 do a = #(a); (a as string).count"), L"=> 3000");
}

TEST(ScriptText, FaultHooksRaiseRealFaultsInNativeCode) {
  const std::pair<const wchar_t*, std::uint32_t> cases[] = {
      {L"testHook_AccessViolation()", platform::kExceptionAccessViolation},
      {L"x = 1; testHook_DivideByZero()", platform::kExceptionIntDivideByZero},
  };
  // Each case runs in a child process: the trapped fault skips the destructors between the
  // fault and the guard, so the child leaves without cleaning up.
  for (auto [source, code] : cases) {
    // The child exits with 0 only when the guarded call reports that it did not return normally
    // and the trapped code is the expected one. A script that ends without a fault therefore exits
    // with 1.
    EXPECT_EXIT(
        {
          std::uint32_t trapped = 0;
          bool returned = platform::guarded_call(
              [&] { run_text(source); },
              [](void* context, std::uint32_t c, const platform::ExceptionPointers&) {
                *static_cast<std::uint32_t*>(context) = c;
                // Tells the guard to give up the faulting call, so guarded_call returns false and
                // does not resume at the fault.
                return platform::FilterResult::execute_handler;
              },
              &trapped);
          std::_Exit(!returned && trapped == code ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << source;
  }
}

// A value that counts the live ones of its kind.
class Counted : public Value {
 public:
  // Raised in the constructor and lowered in the destructor, so 0 means that every instance has
  // been freed.
  static inline int live = 0;
  // A Value needs a class tag, and Integer_class merely fills that place: nothing here treats the
  // object as a number.
  Counted() : Value(&Integer_class) { ++live; }
  ~Counted() override { --live; }
  void sprin1(CharStream* out) override { out->puts(L"<counted>"); }
};

// The trapping filter of a guard that stands for the module's.
platform::FilterResult trap(void* context, std::uint32_t code, const platform::ExceptionPointers&) {
  *static_cast<std::uint32_t*>(context) = code;
  return platform::FilterResult::execute_handler;
}

// A fault trapped by a guard outside the engine unwinds the script's frames, destructors and
// all: what the script held is freed, the native caller's frames and temporaries are closed, the
// call depths are back, and the next scripts run, however often it happens.
TEST(ScriptFaults, ATrappedFaultUnwindsTheScriptAndTheEngineRunsOn) {
  // Lets a script create counted values, so that the frames of script functions own something
  // whose release can be checked.
  define_primitive(L"testCounted", [](std::vector<ValuePtr>&) { return ValuePtr(new Counted); });
  MAXScript_TLS* tls = get_thread_locals(thread_locals_index);
  // The depth and the output stream before any fault are the reference for the checks after each
  // one.
  const int depth = tls->eval_depth;
  CharStream* const output = tls->current_stdout;
  const std::pair<const wchar_t*, std::uint32_t> hooks[] = {
      {L"testHook_AccessViolation()", platform::kExceptionAccessViolation},
      {L"testHook_DivideByZero()", platform::kExceptionIntDivideByZero},
  };
  // Repeated because a small loss per fault, such as one call level not given back, would show
  // only once it has added up.
  for (int round = 0; round < 20; ++round) {
    for (auto [hook, code] : hooks) {
      // deeper runs for n = 60 down to 0, so 61 calls each hold a counted value when the hook
      // fires. With the one in held and the one in the native slot that makes 63 live values. The
      // script's own try encloses the call but must not swallow the fault.
      const std::wstring source =
          L"local held = #(testCounted(), \"text\")\n"
          L"fn deeper n = (local c = testCounted(); if n == 0 then " +
          std::wstring(hook) +
          L" else deeper (n - 1))\n"
          L"try (deeper 60) catch ()\n";
      std::uint32_t trapped = 0;
      const bool returned = platform::guarded_call(
          [&] {
            // As the module runs a script: an allocation frame and protected slots around it.
            struct Frame {
              // Opening and closing the allocation frame in a constructor and destructor ties it
              // to the unwinding, so the frame is closed even though run_text does not return.
              Frame() { push_alloc_frame(); }
              ~Frame() { pop_alloc_frame(); }
            } frame;
            // Declared after frame and therefore destroyed before it, so the slots are released
            // while their allocation frame is still open.
            ScopedValueTempArray slots(2);
            slots.get()[0] = new Counted;
            run_text(source);
          },
          trap, &trapped);
      // The fault has to reach this outer guard. If the script's catch had taken it, guarded_call
      // would have returned true.
      ASSERT_FALSE(returned);
      ASSERT_EQ(trapped, code);
      EXPECT_EQ(open_alloc_frames(), 0);
      EXPECT_EQ(tls->eval_depth, depth);
      EXPECT_EQ(tls->current_stdout, output);
      // Collects first, so that the count below covers what is still held and not what merely
      // awaits collection.
      collect_heap();
      EXPECT_EQ(Counted::live, 0) << "round " << round;
    }
    // 200 nested calls need nearly the full depth to be available again. Each level adds 1, so the
    // result is 200 only if all of them ran.
    EXPECT_EQ(run(L"fn d n = (if n == 0 then 0 else 1 + d (n - 1)); d 200"), L"=> 200");
  }
}

}  // namespace
}  // namespace brimvault::host::script
