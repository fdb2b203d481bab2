// The compiled form of a script: a tree of nodes with their source lines, built by the
// parser and run by the evaluator. Evaluation errors are the engine's script errors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "heap.h"

namespace brimvault::host::script {

enum class NodeKind {
  kLiteral,      // literal
  kIdentifier,   // name
  kArray,        // kids: elements
  kBlock,        // kids: expressions
  kDeclare,      // name, scope, kids: [init]
  kDeclareList,  // kids: declarations, made in the enclosing scope
  kAssign,       // op (none for a plain "="), kids: target, value
  kBinary,       // op, kids: left, right
  kAnd,          // kids: left, right
  kOr,           // kids: left, right
  kNot,          // kids: operand
  kNegate,       // kids: operand
  kIf,           // kids: test, then, [else]
  kForTo,        // name, loop, kids: from, to, by|null, body
  kForIn,        // name, loop, kids: sequence, body
  kWhile,        // kids: test, body
  kDoWhile,      // kids: body, test
  kTry,          // kids: body, handler
  kThrow,        // kids: [value]
  kReturn,       // kids: [value]
  kFunction,     // name, params, kids: body
  kCall,         // kids: function, arguments...
  kProperty,     // name, kids: object
  kIndex,        // kids: object, index
  kAs,           // name (class), kids: value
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
