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
  kDeclare,      // name, op 0 local / 1 global, kids: [init]
  kDeclareList,  // kids: declarations, made in the enclosing scope
  kAssign,       // op: '=' '+' '-' '*' '/', kids: target, value
  kBinary,       // op: '+' '-' '*' '/' 'e'(==) 'n'(!=) '<' 'l'(<=) '>' 'g'(>=)
  kAnd,          // kids: left, right
  kOr,           // kids: left, right
  kNot,          // kids: operand
  kNegate,       // kids: operand
  kIf,           // kids: test, then, [else]
  kForTo,        // name, op 'c' collect / 'd' do, kids: from, to, by|null, body
  kForIn,        // name, op, kids: sequence, body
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

struct Node {
  NodeKind kind;
  int line = 0;
  int op = 0;
  std::wstring name;
  std::vector<std::wstring> params;
  ValuePtr literal;
  std::vector<std::shared_ptr<Node>> kids;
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
