// The compiled form of a script: a tree of nodes with their source lines, built by the parser and
// run by the evaluator.
// Errors: compilation raises CompileError; evaluation errors are the engine's script errors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "heap.h"

namespace brimvault::host::script {

enum class NodeKind {
  literal,        // literal
  identifier,     // name
  array,          // kids: elements
  block,          // kids: expressions
  declare,        // name, scope, kids: [init]
  declare_list,   // kids: declarations, made in the enclosing scope
  assign,         // op (none for a plain "="), kids: target, value
  binary,         // op, kids: left, right
  logical_and,    // kids: left, right
  logical_or,     // kids: left, right
  logical_not,    // kids: operand
  negate,         // kids: operand
  if_expr,        // kids: test, then, [else]
  for_to,         // name, loop, kids: from, to, by|null, body
  for_in,         // name, loop, kids: sequence, body
  while_loop,     // kids: test, body
  do_while_loop,  // kids: body, test
  try_expr,       // kids: body, handler
  throw_expr,     // kids: [value]
  return_expr,    // kids: [value]
  function,       // name, params, kids: body
  call,           // kids: function, arguments...
  property,       // name, kids: object
  index,          // kids: object, index
  as,             // name (class), kids: value
};

/// The operator of a binary expression or a compound assignment.
enum class Operator {
  none,
  add,
  subtract,
  multiply,
  divide,
  equal,
  not_equal,
  less,
  less_equal,
  greater,
  greater_equal,
};

/// How an operator is written ("+", "<=" ...); empty for none.
const wchar_t* spelling(Operator op);

/// Where a declaration puts its name.
enum class DeclareScope { local, global };

/// What a for loop gives back: `do` gives ok, `collect` an array of the body's values.
enum class Loop { plain, collect };

struct Node {
  NodeKind kind;
  int line = 0;
  Operator op = Operator::none;
  DeclareScope scope = DeclareScope::local;
  Loop loop = Loop::plain;
  std::wstring name;
  std::vector<std::wstring> params;
  ValuePtr literal;
  std::vector<std::shared_ptr<Node>> kids;
  int height = 0;  ///< longest path down to a leaf
};

using NodePtr = std::shared_ptr<Node>;

/// One compiled source: its top-level block and its lines, for the line of an error.
struct Program {
  NodePtr root;
  std::vector<std::wstring> lines;
  /// The text of line `line` (1-based), empty when out of range.
  std::wstring line_text(int line) const;
};

/// Compiles `source` (the whole text); raises CompileError with the line of the fault.
/// `incomplete` is set when the fault is the end of the text (the listener reads on).
std::shared_ptr<Program> compile_program(const std::wstring& source, bool* incomplete = nullptr);

/// Runs a program; the result is never null.
ValuePtr run_program(const std::shared_ptr<Program>& program);

}  // namespace brimvault::host::script
