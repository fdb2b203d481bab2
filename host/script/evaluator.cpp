// The evaluator: runs compiled programs with lexical scopes, script functions, error lines
// and the lookup order locals, script globals, built-in variables, published interfaces.
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_map>

#include "callable.h"
#include "engine.h"
#include "host/runtime/text.h"
#include "host/sdk/maxscript/exceptions.h"
#include "host/sdk/maxscript/globals.h"
#include "host/sdk/maxscript/thread_locals.h"
#include "interfaces.h"
#include "platform/fault.h"
#include "printing.h"
#include "syntax.h"

namespace brimvault::host::script {

// Walks a compiled tree and computes its value. run_program makes a top-level scope and hands each
// root expression to Evaluator::eval, which tracks depth and source lines around eval_node;
// eval_node switches on the node kind and recurses through eval. A script function runs its body
// in a fresh Evaluator, with a scope whose parent is the scope it was defined in. Return travels
// as a thrown ReturnSignal and script faults as MAXScriptException, so guard objects restore the
// state on the way out. Node depth and caught errors are kept per thread.
ValueMetaClass Function_class(L"Function");

void Function::sprin1(CharStream* out) {
  out->puts((name_ + L"()").c_str());
}

Primitive::Primitive(std::wstring name, PrimitiveBody body)
    : Function(&Function_class, std::move(name), Permanent{}), body_(std::move(body)) {}

// The count must match exactly, as there are no optional arguments here: two arguments for a
// one-parameter function raise "wanted 1, got 2".
void check_arg_count(const std::wstring& function, const std::vector<ValuePtr>& args,
                     std::size_t wanted) {
  if (args.size() != wanted) {
    throw ArgCountError(function, static_cast<int>(wanted), static_cast<int>(args.size()));
  }
}

void install_builtins();

namespace {

// Deep enough for real scripts, shallow enough for the native stack.
constexpr int kMaxCallDepth = 256;
// Counts nested nodes rather than calls, so a deeply nested expression is stopped even when few
// functions are active. With 1200 nodes in progress, the next one raises.
constexpr int kMaxNodeDepth = 1200;
// Shared by all Evaluator objects on the thread, because each script call creates a new one and a
// count per object would start again from zero.
thread_local int node_depth = 0;

// Created on first use and never freed, so definitions work during static initialization and the
// table outlives other static objects. Keys are lowercased with ascii_lower, and a search must
// fold its name the same way.
std::unordered_map<std::wstring, SystemGlobal>& system_globals() {
  static auto* table = new std::unordered_map<std::wstring, SystemGlobal>;
  return *table;
}

// The static initializer runs install_builtins once; if it throws, the next call tries again.
// install_builtins must not reach run_program, because re-entering this initialization is
// undefined behaviour.
void ensure_builtins() {
  static const bool installed = (install_builtins(), true);
  (void)installed;
}

// One level of local names, with parent leading outwards. Scopes are shared because a script
// function can keep its defining scope alive. Only run_program sets top_level, which makes
// functions defined directly in that scope global.
struct Scope {
  std::unordered_map<std::wstring, ValuePtr> vars;
  std::shared_ptr<Scope> parent;
  bool top_level = false;
};

// Empties a scope when its block or call ends: a local function refers to its scope, and the
// scope to the function, so the cycle is broken here. A function that escapes its block then
// sees that block's locals as undefined.
struct ScopeExit {
  std::shared_ptr<Scope> scope;
  ~ScopeExit() { scope->vars.clear(); }
};

// Carries the value of a return up to the nearest ScriptFunction::call or run_program. It is not a
// MAXScriptException, so neither eval nor a script's try/catch intercepts it.
struct ReturnSignal {
  ValuePtr value;
};

// A function defined by a script; it closes over the scope it was defined in.
class ScriptFunction : public Function {
 public:
  // The shared program is kept with the body so that error lines can still be quoted when the
  // function is called after the run that defined it.
  ScriptFunction(std::wstring name, std::vector<std::wstring> params, NodePtr body,
                 std::shared_ptr<Scope> closure, std::shared_ptr<Program> program)
      : Function(&Function_class, std::move(name)),
        params_(std::move(params)),
        body_(std::move(body)),
        closure_(std::move(closure)),
        program_(std::move(program)) {}
  ValuePtr call(std::vector<ValuePtr>& args) override;

 private:
  std::vector<std::wstring> params_;
  NodePtr body_;
  std::shared_ptr<Scope> closure_;
  std::shared_ptr<Program> program_;
};

class Evaluator {
 public:
  explicit Evaluator(std::shared_ptr<Program> program) : program_(std::move(program)) {}

  // The entry for evaluating any node; recursion must come through here and not go straight to
  // eval_node, or depth and error lines would be lost.
  ValuePtr eval(const NodePtr& n, const std::shared_ptr<Scope>& scope) {
    MAXScript_TLS* tls = get_thread_locals(thread_locals_index);
    // Calls nest trees inside trees: the native stack is counted by the nodes being evaluated.
    if (node_depth >= kMaxNodeDepth) throw RuntimeError(L"Call stack overflow in expression");
    // The limit is tested before the increment, so a refused node leaves the count alone. From
    // here on Unnest takes the one back on every exit, exceptions included.
    ++node_depth;
    struct Unnest {
      ~Unnest() { --node_depth; }
    } unnest;
    tls->source_line = n->line;
    try {
      return eval_node(*n, scope);
    } catch (MAXScriptException& e) {
      // Each enclosing eval catches the same exception in turn, but set_source keeps the first
      // line it gets, so the innermost node is reported. Catching by reference and rethrowing with
      // a bare throw preserves the derived type.
      e.set_source(n->line, program_->line_text(n->line));
      throw;
    }
  }

 private:
  ValuePtr eval_node(const Node& n, const std::shared_ptr<Scope>& scope);
  ValuePtr lookup(const std::wstring& name, const std::shared_ptr<Scope>& scope);
  void assign(const Node& target, Value* value, const std::shared_ptr<Scope>& scope);
  ValuePtr call(const Node& n, const std::shared_ptr<Scope>& scope);
  ValuePtr loop_to(const Node& n, const std::shared_ptr<Scope>& scope);
  ValuePtr loop_in(const Node& n, const std::shared_ptr<Scope>& scope);
  ValuePtr try_catch(const Node& n, const std::shared_ptr<Scope>& scope);

  std::shared_ptr<Program> program_;
};

// The errors that try/catch has caught and not yet left, innermost last.
struct CaughtError {
  // Keeps the exception object alive after the C++ handler has ended, so that a bare throw in the
  // catch body can raise the same error again.
  std::exception_ptr error;
  std::wstring text;
};
thread_local std::vector<CaughtError> caught_errors;

// Nothing is converted to a Boolean: a number or undefined as a condition raises a TypeError, with
// `what` naming the construct.
bool truth(Value* v, const wchar_t* what) {
  if (!v->is_kind_of(&Boolean_class)) {
    throw TypeError(std::wstring(what) + L" needs a Boolean, got: " + printed(v));
  }
  return v->to_bool();
}

bool is_number(Value* v) {
  return v->is_kind_of(&Integer_class) || v->is_kind_of(&Float_class);
}

[[noreturn]] void no_operator(const wchar_t* op, Value* v) {
  throw RuntimeError(std::wstring(L"No \"") + op + L"\" function for " + printed(v));
}

// Keeps the low 32 bits, so 2147483647 + 1 becomes -2147483648. Going through unsigned makes the
// reduction modulo 2^32 well defined.
int wrap(long long v) {
  return static_cast<int>(static_cast<unsigned int>(v));
}

// The left operand selects string joining; otherwise both must be numbers. Two integers give an
// integer, and any other pair of numbers is computed as float.
ValuePtr arithmetic(Operator op, Value* a, Value* b) {
  if (op == Operator::add && a->is_kind_of(&String_class)) {
    // A string on the left accepts only a string on the right, so "a" + 1 raises a conversion
    // error, while 1 + "a" fails the number test below instead.
    if (!b->is_kind_of(&String_class)) throw ConversionError(b, String_class.name());
    return new String(static_cast<String*>(a)->text() + static_cast<String*>(b)->text());
  }
  if (!is_number(a)) no_operator(spelling(op), a);
  if (!is_number(b)) no_operator(spelling(op), b);
  if (a->is_kind_of(&Integer_class) && b->is_kind_of(&Integer_class)) {
    // 64 bits hold every sum, difference and product of two 32-bit values, so only wrap reduces
    // the result. They also cover -2147483648 / -1, which gives 2147483648 here and wraps to
    // -2147483648, where a division in int would be undefined.
    long long x = a->to_int();
    long long y = b->to_int();
    switch (op) {
      case Operator::add:
        return new Integer(wrap(x + y));
      case Operator::subtract:
        return new Integer(wrap(x - y));
      case Operator::multiply:
        return new Integer(wrap(x * y));
      default:
        if (y == 0) throw RuntimeError(L"Integer divide by zero");
        // Integer division drops the fraction towards zero: 7 / 2 gives 3 and -7 / 2 gives -3.
        return new Integer(wrap(x / y));
    }
  }
  float x = a->to_float();
  float y = b->to_float();
  switch (op) {
    case Operator::add:
      return new Float(x + y);
    case Operator::subtract:
      return new Float(x - y);
    case Operator::multiply:
      return new Float(x * y);
    default:
      return new Float(x / y);
  }
}

// Numbers compare by value across kinds, so 1 equals 1.0, and strings compare exactly, case
// included. Anything else is equal only when it is the same object: two arrays with the same
// elements differ.
bool equal(Value* a, Value* b) {
  if (is_number(a) && is_number(b)) {
    if (a->is_kind_of(&Integer_class) && b->is_kind_of(&Integer_class)) {
      return a->to_int() == b->to_int();
    }
    return a->to_float() == b->to_float();
  }
  if (a->is_kind_of(&String_class) && b->is_kind_of(&String_class)) {
    return static_cast<String*>(a)->text() == static_cast<String*>(b)->text();
  }
  return a == b;
}

// Equality accepts any two values and is settled first. The ordering operators need two numbers or
// two strings, and reduce them to the sign of `order`.
ValuePtr compare(Operator op, Value* a, Value* b) {
  if (op == Operator::equal) return equal(a, b) ? &true_value : &false_value;
  if (op == Operator::not_equal) return equal(a, b) ? &false_value : &true_value;
  int order = 0;
  if (is_number(a) && is_number(b)) {
    if (a->is_kind_of(&Integer_class) && b->is_kind_of(&Integer_class)) {
      order = a->to_int() < b->to_int() ? -1 : a->to_int() > b->to_int() ? 1 : 0;
    } else {
      float x = a->to_float();
      float y = b->to_float();
      order = x < y ? -1 : x > y ? 1 : 0;
    }
  } else if (a->is_kind_of(&String_class) && b->is_kind_of(&String_class)) {
    order = static_cast<String*>(a)->text().compare(static_cast<String*>(b)->text());
  } else {
    // Names the operand to blame: if the left one is a number or string, the right one did not fit
    // it. 1 < "a" reports "a", and undefined < 1 reports undefined.
    no_operator(spelling(op), is_number(a) || a->is_kind_of(&String_class) ? b : a);
  }
  switch (op) {
    case Operator::less:
      return order < 0 ? &true_value : &false_value;
    case Operator::greater:
      return order > 0 ? &true_value : &false_value;
    case Operator::less_equal:
      return order <= 0 ? &true_value : &false_value;
    default:
      return order >= 0 ? &true_value : &false_value;
  }
}

// The class name is compared as it stands, so `type` must arrive in lower case. A string converted
// to string is returned as the same object.
ValuePtr convert_as(const std::wstring& type, Value* v) {
  if (type == L"string") {
    if (v->is_kind_of(&String_class)) return v;
    return new String(printed_plain(v));
  }
  if (type == L"integer" || type == L"float") {
    bool to_integer = type == L"integer";
    if (is_number(v)) {
      return to_integer ? ValuePtr(new Integer(v->to_int())) : ValuePtr(new Float(v->to_float()));
    }
    if (v->is_kind_of(&String_class)) {
      const std::wstring& text = static_cast<String*>(v)->text();
      wchar_t* end = nullptr;
      double number = std::wcstod(text.c_str(), &end);
      // The whole text has to be a number: "12abc" stops at the a and is refused, as is "1e999",
      // which overflows to infinity.
      if (!text.empty() && end && *end == L'\0' && std::isfinite(number)) {
        if (!to_integer) return new Float(static_cast<float>(number));
        // The range is tested before the cast, since casting an out-of-range double to int is
        // undefined. "3.9" becomes 3, while "3000000000" falls through to the conversion error.
        if (number >= std::numeric_limits<int>::min() &&
            number <= std::numeric_limits<int>::max()) {
          return new Integer(static_cast<int>(number));
        }
      }
    }
    throw ConversionError(v, to_integer ? Integer_class.name() : Float_class.name());
  }
  if (type == L"name") return Name::intern(v->to_string());
  throw RuntimeError(L"Unknown class for as: " + type);
}

// The built-in count ignores ASCII case, but an interface gets the name as the script wrote it.
ValuePtr read_property(Value* object, const std::wstring& name) {
  std::wstring key = ascii_lower(name);
  if (object->is_kind_of(&Array_class) && key == L"count") {
    return new Integer(static_cast<Array*>(object)->size());
  }
  if (object->is_kind_of(&String_class) && key == L"count") {
    return new Integer(static_cast<int>(static_cast<String*>(object)->text().size()));
  }
  if (auto* iface = as_interface(object)) return iface->get_property(name);
  throw RuntimeError(L"Unknown property: \"" + name + L"\" in " + printed(object));
}

// Script indexes start at 1. Reading past the end of an array gives undefined, while a string
// raises: for three elements, index 4 is undefined in an array and an error in a string. Index 0
// or below raises for both.
ValuePtr read_index(Value* object, Value* index) {
  if (!index->is_kind_of(&Integer_class)) throw ConversionError(index, Integer_class.name());
  int i = index->to_int();
  if (object->is_kind_of(&Array_class)) {
    auto* array = static_cast<Array*>(object);
    if (i < 1) throw RuntimeError(L"Array index out of bounds: " + std::to_wstring(i));
    return i > array->size() ? ValuePtr(&undefined) : ValuePtr(array->get(i - 1));
  }
  if (object->is_kind_of(&String_class)) {
    const std::wstring& text = static_cast<String*>(object)->text();
    if (i < 1 || i > static_cast<int>(text.size())) {
      throw RuntimeError(L"String index out of bounds: " + std::to_wstring(i));
    }
    return new String(text.substr(static_cast<std::size_t>(i - 1), 1));
  }
  throw RuntimeError(L"No \"[]\" function for " + printed(object));
}

// Checks the arguments and the call depth before it changes anything, then binds the parameters in
// a new scope and runs the body.
ValuePtr ScriptFunction::call(std::vector<ValuePtr>& args) {
  check_arg_count(name(), args, params_.size());
  MAXScript_TLS* tls = get_thread_locals(thread_locals_index);
  if (tls->eval_depth >= kMaxCallDepth) throw RuntimeError(L"Call stack overflow in " + name());
  auto scope = std::make_shared<Scope>();
  // The parent is the scope of the definition, not of the caller, so the body sees the names
  // around its definition and none of the caller's locals.
  scope->parent = closure_;
  for (std::size_t i = 0; i < params_.size(); ++i) scope->vars[params_[i]] = args[i];
  // The result is already held by its own ValuePtr when this guard clears the scope, so returning
  // a parameter or local works.
  ScopeExit scope_exit{scope};
  ++tls->eval_depth;
  struct Depth {
    MAXScript_TLS* tls;
    ~Depth() { --tls->eval_depth; }
  } depth{tls};
  try {
    return Evaluator(program_).eval(body_, scope);
  } catch (ReturnSignal& r) {
    return r.value;
  }
}

// The innermost scope wins, and a name found nowhere yields undefined rather than an error.
ValuePtr Evaluator::lookup(const std::wstring& name, const std::shared_ptr<Scope>& scope) {
  std::wstring key = ascii_lower(name);
  for (Scope* s = scope.get(); s; s = s->parent.get()) {
    auto found = s->vars.find(key);
    if (found != s->vars.end()) return found->second;
  }
  // A script global hides a built-in variable of the same name, and either one hides an interface;
  // assign has to keep the same precedence for scopes, globals and built-ins.
  if (Value* v = globals->get(Name::intern(name.c_str()))) return v;
  auto system = system_globals().find(key);
  if (system != system_globals().end()) return system->second.get();
  if (ValuePtr iface = find_interface(name)) return iface;
  return &undefined;
}

// A name is updated in the nearest scope that already holds it. With no such local it goes to a
// built-in variable or becomes a script global, so assigning to an undeclared name creates a
// global.
void Evaluator::assign(const Node& target, Value* value, const std::shared_ptr<Scope>& scope) {
  if (target.kind == NodeKind::identifier) {
    std::wstring key = ascii_lower(target.name);
    for (Scope* s = scope.get(); s; s = s->parent.get()) {
      auto found = s->vars.find(key);
      if (found != s->vars.end()) {
        found->second = value;
        return;
      }
    }
    Value* name = Name::intern(target.name.c_str());
    auto system = system_globals().find(key);
    // A built-in takes the value only while no script global has the name; otherwise lookup would
    // go on returning the global and the assignment would seem lost.
    if (!globals->get(name) && system != system_globals().end()) {
      if (!system->second.set)
        throw RuntimeError(L"Cannot assign to read-only global: " + target.name);
      system->second.set(value);
      return;
    }
    globals->set(name, value);
    return;
  }
  ValuePtr object = eval(target.kids[0], scope);
  if (target.kind == NodeKind::property) {
    if (auto* iface = as_interface(object.get())) {
      iface->set_property(target.name, value);
      return;
    }
    throw RuntimeError(L"Unknown property: \"" + target.name + L"\" in " + printed(object.get()));
  }
  ValuePtr index = eval(target.kids[1], scope);
  if (!object->is_kind_of(&Array_class)) {
    throw RuntimeError(L"No \"[]\" function for " + printed(object.get()));
  }
  if (!index->is_kind_of(&Integer_class)) throw ConversionError(index.get(), Integer_class.name());
  int i = index->to_int();
  if (i < 1) throw RuntimeError(L"Array index out of bounds: " + std::to_wstring(i));
  // Turns the 1-based script index into a 0-based one. Only the lower bound is checked here, so an
  // index beyond the current size is passed on to put.
  static_cast<Array*>(object.get())->put(i - 1, value);
}

// Evaluates the callee first and then the arguments from left to right. The callee's kind is
// tested last, so the arguments have already run when a non-function is reported.
ValuePtr Evaluator::call(const Node& n, const std::shared_ptr<Scope>& scope) {
  ValuePtr f = eval(n.kids[0], scope);
  std::vector<ValuePtr> args;
  for (std::size_t i = 1; i < n.kids.size(); ++i) args.push_back(eval(n.kids[i], scope));
  if (!f->is_kind_of(&Function_class)) {
    throw TypeError(L"Call needs function or class, got: " + printed(f.get()));
  }
  auto* function = static_cast<Function*>(f.get());
  if (dynamic_cast<ScriptFunction*>(function) != nullptr) return function->call(args);
  // Native code may fault, and a guard outside the script trap it: the script's frames are then
  // unwound from here, so that what they hold is released and the engine's state is as before.
  ValuePtr result;
  platform::unwinding_call([&] { result = function->call(args); });
  return result;
}

// The children are start, end, step and body, where a null step means 1. All three limits are
// evaluated once, before the first pass, and the end is included: 1 to 10 by 4 runs for 1, 5 and
// 9. One float among them makes the whole loop float.
ValuePtr Evaluator::loop_to(const Node& n, const std::shared_ptr<Scope>& scope) {
  ValuePtr from = eval(n.kids[0], scope);
  ValuePtr to = eval(n.kids[1], scope);
  ValuePtr by = n.kids[2] ? eval(n.kids[2], scope) : ValuePtr(new Integer(1));
  bool floats = from->is_kind_of(&Float_class) || to->is_kind_of(&Float_class) ||
                by->is_kind_of(&Float_class);
  // Stays null unless the loop collects, so the pointer also serves as the flag for appending body
  // values and for what is returned.
  ValuePtr results = n.loop == Loop::collect ? ValuePtr(new Array(0)) : ValuePtr();
  auto inner = std::make_shared<Scope>();
  inner->parent = scope;
  auto body = [&](ValuePtr i) {
    // The loop variable is rebound from the native counter on each pass, so a script that assigns
    // to it does not change the number of passes. Functions created in the body share this one
    // scope.
    inner->vars[ascii_lower(n.name)] = std::move(i);
    ValuePtr v = eval(n.kids[3], inner);
    if (results) static_cast<Array*>(results.get())->append(v.get());
  };
  if (floats) {
    float step = by->to_float();
    if (step == 0) throw RuntimeError(L"for loop step cannot be zero");
    for (float i = from->to_float(); step > 0 ? i <= to->to_float() : i >= to->to_float();
         i += step) {
      body(new Float(i));
    }
  } else {
    // The counter is wider than a script integer so that stepping past the end cannot overflow: a
    // loop up to 2147483647 stops when i reaches 2147483648.
    long long step = by->to_int();
    if (step == 0) throw RuntimeError(L"for loop step cannot be zero");
    long long last = to->to_int();
    for (long long i = from->to_int(); step > 0 ? i <= last : i >= last; i += step) {
      body(new Integer(static_cast<int>(i)));
    }
  }
  return results ? results : ValuePtr(&ok);
}

ValuePtr Evaluator::loop_in(const Node& n, const std::shared_ptr<Scope>& scope) {
  ValuePtr sequence = eval(n.kids[0], scope);
  if (!sequence->is_kind_of(&Array_class)) {
    throw TypeError(L"for ... in needs an Array, got: " + printed(sequence.get()));
  }
  auto* array = static_cast<Array*>(sequence.get());
  ValuePtr results = n.loop == Loop::collect ? ValuePtr(new Array(0)) : ValuePtr();
  auto inner = std::make_shared<Scope>();
  inner->parent = scope;
  // The size is read again on each pass, so elements that the body appends to the same array are
  // visited too.
  for (int i = 0; i < array->size(); ++i) {
    inner->vars[ascii_lower(n.name)] = array->get(i);
    ValuePtr v = eval(n.kids[1], inner);
    if (results) static_cast<Array*>(results.get())->append(v.get());
  }
  return results ? results : ValuePtr(&ok);
}

// Only script errors are caught; a return inside the try part passes through. The catch body runs
// after the C++ handler has finished, with the error saved in caught_errors.
ValuePtr Evaluator::try_catch(const Node& n, const std::shared_ptr<Scope>& scope) {
  try {
    return eval(n.kids[0], scope);
  } catch (const MAXScriptException& e) {
    // The description starts with "-- " and its first line ends in a newline. For "-- Runtime
    // error: x" the newline is at index 19, so 16 characters are taken from index 3.
    std::wstring text = e.description();
    // The first line without its "-- ", as getCurrentException gives it.
    text = text.substr(3, text.find(L'\n') - 3);
    caught_errors.push_back({std::current_exception(), text});
  }
  // Removes the saved error when the catch body ends, even if it throws, so that an outer catch
  // finds its own error last again.
  struct Pop {
    ~Pop() { caught_errors.pop_back(); }
  } pop;
  return eval(n.kids[1], scope);
}

ValuePtr Evaluator::eval_node(const Node& n, const std::shared_ptr<Scope>& scope) {
  switch (n.kind) {
    case NodeKind::literal:
      return n.literal;
    case NodeKind::identifier:
      return lookup(n.name, scope);
    case NodeKind::array: {
      ValuePtr array = new Array(static_cast<int>(n.kids.size()));
      for (const NodePtr& k : n.kids)
        static_cast<Array*>(array.get())->append(eval(k, scope).get());
      return array;
    }
    // A block has its own scope, and its value is that of its last expression, or ok when it is
    // empty.
    case NodeKind::block: {
      auto inner = std::make_shared<Scope>();
      inner->parent = scope;
      ScopeExit scope_exit{inner};
      ValuePtr result = &ok;
      for (const NodePtr& k : n.kids) result = eval(k, inner);
      return result;
    }
    case NodeKind::declare: {
      // The initial value is evaluated before the name is bound, so local x = x in an inner block
      // reads the outer x.
      ValuePtr value = n.kids.empty() ? ValuePtr(&undefined) : eval(n.kids[0], scope);
      if (n.scope == DeclareScope::global) {
        globals->set(Name::intern(n.name.c_str()), value.get());
      } else {
        scope->vars[ascii_lower(n.name)] = value;
      }
      return value;
    }
    case NodeKind::declare_list: {
      ValuePtr result;
      for (const NodePtr& k : n.kids) result = eval(k, scope);
      return result;
    }
    case NodeKind::assign: {
      // The right side is evaluated before the target. For x -= 2 with x at 5, the old value is
      // then read as the left operand and 3 is stored.
      ValuePtr value = eval(n.kids[1], scope);
      if (n.op != Operator::none)
        value = arithmetic(n.op, eval(n.kids[0], scope).get(), value.get());
      assign(*n.kids[0], value.get(), scope);
      return value;
    }
    case NodeKind::binary: {
      // Named variables fix the order from left to right; as arguments of one C++ call the two
      // could be evaluated in either order.
      ValuePtr a = eval(n.kids[0], scope);
      ValuePtr b = eval(n.kids[1], scope);
      if (n.op == Operator::add || n.op == Operator::subtract || n.op == Operator::multiply ||
          n.op == Operator::divide) {
        return arithmetic(n.op, a.get(), b.get());
      }
      return compare(n.op, a.get(), b.get());
    }
    case NodeKind::logical_and:
      // The right side is not evaluated when the left one decides. If it is reached, it must be a
      // Boolean as well.
      if (!truth(eval(n.kids[0], scope).get(), L"and")) return &false_value;
      return truth(eval(n.kids[1], scope).get(), L"and") ? &true_value : &false_value;
    case NodeKind::logical_or:
      if (truth(eval(n.kids[0], scope).get(), L"or")) return &true_value;
      return truth(eval(n.kids[1], scope).get(), L"or") ? &true_value : &false_value;
    case NodeKind::logical_not:
      return truth(eval(n.kids[0], scope).get(), L"not") ? &false_value : &true_value;
    case NodeKind::negate: {
      ValuePtr v = eval(n.kids[0], scope);
      if (v->is_kind_of(&Integer_class))
        return new Integer(wrap(-static_cast<long long>(v->to_int())));
      if (v->is_kind_of(&Float_class)) return new Float(-v->to_float());
      no_operator(L"-", v.get());
    }
    case NodeKind::if_expr:
      if (truth(eval(n.kids[0], scope).get(), L"if")) return eval(n.kids[1], scope);
      return n.kids.size() > 2 ? eval(n.kids[2], scope) : ValuePtr(&undefined);
    case NodeKind::for_to:
      return loop_to(n, scope);
    case NodeKind::for_in:
      return loop_in(n, scope);
    case NodeKind::while_loop: {
      // The value is that of the last pass, or undefined when the condition fails at once.
      ValuePtr result = &undefined;
      while (truth(eval(n.kids[0], scope).get(), L"while")) result = eval(n.kids[1], scope);
      return result;
    }
    case NodeKind::do_while_loop: {
      ValuePtr result;
      do {
        result = eval(n.kids[0], scope);
      } while (truth(eval(n.kids[1], scope).get(), L"while"));
      return result;
    }
    case NodeKind::try_expr:
      return try_catch(n, scope);
    case NodeKind::throw_expr: {
      if (n.kids.empty()) {
        if (caught_errors.empty()) throw RuntimeError(L"throw without an argument outside a catch");
        // Raises the innermost caught error again as the same kind, with the line where it first
        // occurred.
        std::rethrow_exception(caught_errors.back().error);
      }
      ValuePtr v = eval(n.kids[0], scope);
      throw RuntimeError(printed_plain(v.get()));
    }
    case NodeKind::return_expr:
      throw ReturnSignal{n.kids.empty() ? ValuePtr(&ok) : eval(n.kids[0], scope)};
    case NodeKind::function: {
      ValuePtr f = new ScriptFunction(n.name, n.params, n.kids[0], scope, program_);
      // At the top level the function becomes global and outlives the run. Elsewhere it is a local
      // of the enclosing scope and is dropped when that scope is cleared.
      if (scope->top_level) {
        globals->set(Name::intern(n.name.c_str()), f.get());
      } else {
        scope->vars[ascii_lower(n.name)] = f;
      }
      return f;
    }
    case NodeKind::call:
      return call(n, scope);
    case NodeKind::property:
      // The temporary ValuePtr lives until the end of the full expression, so the raw pointer
      // stays valid during the read.
      return read_property(eval(n.kids[0], scope).get(), n.name);
    case NodeKind::index: {
      ValuePtr object = eval(n.kids[0], scope);
      return read_index(object.get(), eval(n.kids[1], scope).get());
    }
    case NodeKind::as:
      return convert_as(n.name, eval(n.kids[0], scope).get());
  }
  throw RuntimeError(L"unknown node");
}

}  // namespace

std::wstring current_exception_text() {
  return caught_errors.empty() ? std::wstring() : caught_errors.back().text;
}

// Each run gets a new top-level scope, so locals do not carry over to the next run, while globals
// do.
ValuePtr run_program(const std::shared_ptr<Program>& program) {
  ensure_builtins();
  auto scope = std::make_shared<Scope>();
  scope->top_level = true;
  ScopeExit scope_exit{scope};
  ValuePtr result = &ok;
  Evaluator evaluator(program);
  try {
    // The top level runs its expressions in one scope, so `local` there lasts for the run
    // and a function defined there becomes a global.
    for (const NodePtr& k : program->root->kids) result = evaluator.eval(k, scope);
  } catch (ReturnSignal& r) {
    // A return at the top level ends the run with its value and skips the remaining expressions.
    result = r.value;
  }
  // Turns a null result into undefined, which keeps the promise to callers that the result is
  // never null.
  return result ? result : ValuePtr(&undefined);
}

// The function is stored as an ordinary global, so a script can assign over its name and a second
// definition replaces the first.
void define_primitive(const std::wstring& name, PrimitiveBody body) {
  globals->set(Name::intern(name.c_str()), new Primitive(name, std::move(body)));
}

// Defining the same name again, in any ASCII case, replaces the earlier accessors.
void define_system_global(const std::wstring& name, SystemGlobal global) {
  system_globals()[ascii_lower(name)] = std::move(global);
}

}  // namespace brimvault::host::script
