// The script compiler: a recursive-descent parser over the lexer's tokens, and the Parser value
// that compiles a whole character stream.
#include <algorithm>
#include <cwctype>
#include <initializer_list>
#include <string>

#include "host/runtime/text.h"
#include "host/sdk/maxscript/exceptions.h"
#include "host/sdk/maxscript/parser.h"
#include "host/sdk/maxscript/thread_locals.h"
#include "lexer.h"
#include "syntax.h"

// Compiles script text into a tree of nodes that can be run later. compile_program splits the text
// into lines for error messages, turns it into tokens and lets ParserImpl build the tree;
// Parser::compile_all does this for a whole stream and wraps the outcome in a value whose eval
// runs it. Each grammar level is a method that begins at the current token, steps past what it
// uses and calls the next tighter level, from assignment down to single factors. The token index
// only moves forward, and the first error ends the compilation with a CompileError.
ValueMetaClass Parser_class(L"Parser");
ValueMetaClass CodeTree_class(L"CodeTree");

namespace brimvault::host::script {

// Operator::none spells as the empty text, and assignment depends on that to build the plain "="
// sign.
const wchar_t* spelling(Operator op) {
  // In the order of the enumeration.
  static constexpr const wchar_t* kSpellings[] = {L"",   L"+", L"-",  L"*", L"/", L"==",
                                                  L"!=", L"<", L"<=", L">", L">="};
  return kSpellings[static_cast<std::size_t>(op)];
}

std::wstring Program::line_text(int line) const {
  if (line < 1 || line > static_cast<int>(lines.size())) return {};
  return lines[static_cast<std::size_t>(line - 1)];
}

namespace {

// Uses the program only to quote source lines, so its lines must be filled in before parsing
// starts. The tokens must finish with an end token, because the current token is read without a
// bounds check.
class ParserImpl {
 public:
  ParserImpl(std::vector<Token> tokens, const Program& program)
      : t_(std::move(tokens)), program_(program) {}

  // Expressions have to be parted by a line end or a semicolon: "1 2" fails at the 2. An empty
  // source gives a block without kids.
  NodePtr parse_all() {
    auto root = make(NodeKind::block, 1);
    skip_separators();
    while (!at_end()) {
      add_kid(*root, expr());
      if (!at_end() && !is_separator()) expected(L"end of expression");
      skip_separators();
    }
    return root;
  }

  // Set when an error occurs at the end token. It separates text that merely stops early, such as
  // "(1", from text that is wrong, and it is read after parse_all has thrown.
  bool incomplete = false;

 private:
  const Token& cur() const { return t_[i_]; }
  bool at_end() const { return cur().kind == Tok::end; }
  bool is_punct(const wchar_t* p) const { return cur().kind == Tok::punct && cur().text == p; }
  // Only the token is lowered, so `w` has to be given in lower case.
  bool is_word(const wchar_t* w) const {
    return cur().kind == Tok::ident && ascii_lower(cur().text) == w;
  }
  bool is_separator() const { return cur().kind == Tok::newline || is_punct(L";"); }
  void skip_newlines() {
    while (cur().kind == Tok::newline) ++i_;
  }
  void skip_separators() {
    while (is_separator()) ++i_;
  }
  // Looks past line ends for `word`; consumes them only when it is there.
  bool next_line_word(const wchar_t* word) {
    std::size_t j = i_;
    while (t_[j].kind == Tok::newline) ++j;
    if (t_[j].kind == Tok::ident && ascii_lower(t_[j].text) == word) {
      i_ = j;
      return true;
    }
    // The line ends stay unread here, because they still have to close the current expression for
    // the caller.
    return false;
  }

  std::wstring describe(const Token& t) const {
    switch (t.kind) {
      case Tok::end:
        return L"end of script";
      case Tok::newline:
        return L"end of line";
      case Tok::string:
        return L"\"" + t.text + L"\"";
      case Tok::name:
        return L"#" + t.text;
      default:
        return t.text;
    }
  }

  // The message names the token that was found: "x = )" gives "at ), expected an expression".
  [[noreturn]] void expected(const wchar_t* what) {
    if (at_end()) incomplete = true;
    CompileError error(L"at " + describe(cur()) + L", expected " + what);
    error.set_source(cur().line, program_.line_text(cur().line));
    throw error;
  }

  void expect_punct(const wchar_t* p) {
    if (!is_punct(p)) expected((std::wstring(L"\"") + p + L"\"").c_str());
    ++i_;
  }
  void expect_word(const wchar_t* w) {
    if (!is_word(w)) expected(w);
    ++i_;
  }
  // Reserved words are refused here, and since property names are read this way too, they cannot
  // be reserved words either. The spelling is kept as written; callers that need lower case
  // convert it themselves.
  std::wstring expect_identifier() {
    if (cur().kind != Tok::ident || is_keyword(ascii_lower(cur().text))) expected(L"a name");
    return t_[i_++].text;
  }

  // Trees taller than this would overflow the native stack of the evaluator and of the tree's
  // own destruction; deeper recursion, that of the parser itself.
  static constexpr int kMaxHeight = 1000;
  // The two limits measure different things. In 1 + 1 + 1 each operator makes the tree one taller
  // while the parser stays at one level, whereas each pair of brackets adds a level by entering
  // expr again.
  static constexpr int kMaxNesting = 200;

  [[noreturn]] void too_deep() {
    CompileError error(L"expression nested too deeply (the limit is " +
                       std::to_wstring(kMaxNesting) + L" levels of nesting and " +
                       std::to_wstring(kMaxHeight) + L" of operations)");
    error.set_source(cur().line, program_.line_text(cur().line));
    throw error;
  }

  // Heights are kept up to date as the tree grows, so a kid must be complete when it is added:
  // kids it gained afterwards would not reach the parent's height. A null kid is stored as a
  // placeholder and has no height.
  void add_kid(Node& parent, NodePtr kid) {
    if (kid) {
      parent.height = std::max(parent.height, kid->height + 1);
      if (parent.height > kMaxHeight) too_deep();
    }
    parent.kids.push_back(std::move(kid));
  }

  // Counts one level of the parser's recursion while it lasts.
  class Nest {
   public:
    explicit Nest(ParserImpl& parser) : parser_(parser) {
      // Tested before counting: when a constructor throws, its destructor does not run, so a count
      // made first would never be taken back. With 200 levels open, the next one fails.
      if (parser_.nesting_ == kMaxNesting) parser_.too_deep();
      ++parser_.nesting_;
    }
    ~Nest() { --parser_.nesting_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    ParserImpl& parser_;
  };

  NodePtr make(NodeKind kind, int line) {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->line = line;
    return n;
  }

  // An expression: a construct that starts with its keyword, or an operand chain that an
  // assignment may follow.
  NodePtr expr() {
    // Brackets, indexes and construct bodies all come back through here, so this one guard counts
    // them all. The keywords are tested first because the operand chain would reject them.
    const Nest nest(*this);
    if (is_word(L"if")) return if_expr();
    if (is_word(L"for")) return for_loop();
    if (is_word(L"while")) return while_loop();
    if (is_word(L"do")) return do_loop();
    if (is_word(L"try")) return try_expr();
    if (is_word(L"throw") || is_word(L"return")) return throw_or_return();
    if (is_word(L"fn") || is_word(L"function")) return function_definition();
    if (is_word(L"local") || is_word(L"global")) return declaration();
    return assignment();
  }

  // A node for the construct whose keyword or sign is the current token, which it steps past.
  NodePtr start(NodeKind kind) {
    // The line is read before the index moves, so the node carries the line of its keyword or
    // sign.
    auto n = make(kind, cur().line);
    ++i_;
    return n;
  }

  // The expression that follows, on this line or a later one.
  void add_body(Node& n) {
    skip_newlines();
    add_kid(n, expr());
  }

  // if test then a [else b] | if test do a
  NodePtr if_expr() {
    // The kids are the test, the first branch and, if present, the else branch. The "do" form
    // returns without looking for an else, so "if a do b else c" is an error at the else.
    auto n = start(NodeKind::if_expr);
    add_kid(*n, expr());
    skip_newlines();
    if (!is_word(L"then")) {
      expect_word(L"do");
      add_body(*n);
      return n;
    }
    ++i_;
    add_body(*n);
    if (next_line_word(L"else")) {
      ++i_;
      add_body(*n);
    }
    return n;
  }

  // for v in seq (do|collect) body | for v = a to b [by c] (do|collect) body
  NodePtr for_loop() {
    // Saved now because the kind of node is known only after the variable name. A for_in node
    // holds the sequence and the body; a for_to node holds the start, the limit, the step and the
    // body.
    const int line = cur().line;
    ++i_;
    std::wstring var = expect_identifier();
    NodePtr n;
    if (is_word(L"in")) {
      ++i_;
      n = make(NodeKind::for_in, line);
      add_kid(*n, expr());
    } else {
      expect_punct(L"=");
      n = make(NodeKind::for_to, line);
      add_kid(*n, expr());
      expect_word(L"to");
      add_kid(*n, expr());
      if (is_word(L"by")) {
        ++i_;
        add_kid(*n, expr());
      } else {
        // The null step keeps the body in the fourth place: "for i = 1 to 5 do x" gives 1, 5,
        // null, x.
        add_kid(*n, nullptr);
      }
    }
    n->name = var;
    skip_newlines();
    if (is_word(L"collect")) {
      n->loop = Loop::collect;
    } else if (!is_word(L"do")) {
      expected(L"do or collect");
    }
    ++i_;
    add_body(*n);
    return n;
  }

  // while test do body
  NodePtr while_loop() {
    auto n = start(NodeKind::while_loop);
    add_kid(*n, expr());
    skip_newlines();
    expect_word(L"do");
    add_body(*n);
    return n;
  }

  // do body while test
  NodePtr do_loop() {
    // Here the body is the first kid and the test the second, the reverse of while_loop.
    auto n = start(NodeKind::do_while_loop);
    add_body(*n);
    skip_newlines();
    expect_word(L"while");
    add_kid(*n, expr());
    return n;
  }

  // try body catch handler
  NodePtr try_expr() {
    auto n = start(NodeKind::try_expr);
    add_body(*n);
    // The catch part is required. The check moves to the word without stepping past it, which the
    // next line does.
    if (!next_line_word(L"catch")) expected(L"catch");
    ++i_;
    add_body(*n);
    return n;
  }

  // throw [value] | throw() | return [value]
  NodePtr throw_or_return() {
    auto n = start(is_word(L"throw") ? NodeKind::throw_expr : NodeKind::return_expr);
    // "throw()" rethrows the error being caught.
    if (is_punct(L"(") && t_[i_ + 1].kind == Tok::punct && t_[i_ + 1].text == L")") {
      // An empty pair of brackets leaves the node without kids, just as a bare keyword does, and
      // this holds for return as well.
      i_ += 2;
    } else if (!ends_expression()) {
      add_kid(*n, expr());
    }
    return n;
  }

  // fn name params... = body
  NodePtr function_definition() {
    auto n = start(NodeKind::function);
    // The name keeps its spelling, while the parameters are stored in lower case. The parameter
    // loop ends at "="; anything else that is not a name, the end token included, raises an error,
    // so it cannot run off the tokens.
    n->name = expect_identifier();
    while (!is_punct(L"=")) n->params.push_back(ascii_lower(expect_identifier()));
    ++i_;
    add_body(*n);
    return n;
  }

  // (local|global) name [= value] {, name [= value]}
  NodePtr declaration() {
    // Has to be read before start steps past the keyword.
    const DeclareScope scope = is_word(L"global") ? DeclareScope::global : DeclareScope::local;
    auto block = start(NodeKind::declare_list);
    do {
      // From the second round on, the current token is the comma that kept the loop going.
      if (!block->kids.empty()) ++i_;
      auto d = make(NodeKind::declare, cur().line);
      d->scope = scope;
      d->name = expect_identifier();
      if (is_punct(L"=")) {
        ++i_;
        skip_newlines();
        add_kid(*d, expr());
      }
      add_kid(*block, d);
    } while (is_punct(L","));
    // A single declaration is returned without its list, so declare_list nodes hold two or more
    // kids.
    return block->kids.size() == 1 ? block->kids.front() : block;
  }

  // target (=|+=|-=|*=|/=) value, or the operand chain alone
  NodePtr assignment() {
    const int line = cur().line;
    NodePtr target = logical_or();
    for (const Operator op : {Operator::none, Operator::add, Operator::subtract, Operator::multiply,
                              Operator::divide}) {
      // Builds "=", "+=", "-=", "*=" and "/=" in turn; the lexer delivers each as one token, so
      // "==" is never taken for an assignment.
      if (!is_punct((std::wstring(spelling(op)) + L"=").c_str())) continue;
      // Checked only once a sign is found, since any expression may stand alone. A bracketed name
      // is a block and a name with arguments is a call, so "(a) = 1" and "f x = 1" are both
      // refused.
      if (target->kind != NodeKind::identifier && target->kind != NodeKind::property &&
          target->kind != NodeKind::index) {
        expected(L"an expression (cannot assign to this)");
      }
      ++i_;
      skip_newlines();
      auto n = make(NodeKind::assign, line);
      n->op = op;
      add_kid(*n, target);
      // The value is a full expression, so assignments group from the right: a = b = 1 assigns to
      // b first and then to a.
      add_kid(*n, expr());
      return n;
    }
    return target;
  }

  // Tells throw and return that no value follows. The words else and catch are included so that
  // "if a then return else b" works.
  bool ends_expression() const {
    return at_end() || is_separator() || is_punct(L")") || is_word(L"else") || is_word(L"catch");
  }

  // Groups from the left: "a and b and c" becomes (a and b) and c. A line may break after the word
  // but not before it, because a line end closes the expression.
  NodePtr binary_chain(NodeKind kind, const wchar_t* word, NodePtr (ParserImpl::*next)()) {
    NodePtr left = (this->*next)();
    while (is_word(word)) {
      int line = cur().line;
      ++i_;
      skip_newlines();
      auto n = make(kind, line);
      add_kid(*n, left);
      add_kid(*n, (this->*next)());
      left = n;
    }
    return left;
  }

  // The loosest operator, so "a or b and c" means a or (b and c).
  NodePtr logical_or() {
    return binary_chain(NodeKind::logical_or, L"or", &ParserImpl::logical_and);
  }
  NodePtr logical_and() {
    return binary_chain(NodeKind::logical_and, L"and", &ParserImpl::logical_not);
  }

  NodePtr logical_not() {
    if (is_word(L"not")) {
      // This recursion does not pass through expr, so a long run of "not" needs its own count. As
      // the operand includes comparisons, "not a == b" negates the comparison.
      const Nest nest(*this);
      auto n = start(NodeKind::logical_not);
      add_kid(*n, logical_not());
      return n;
    }
    return comparison();
  }

  // The operator of `ops` at the current token, or none.
  Operator operator_here(std::initializer_list<Operator> ops) const {
    for (const Operator op : ops) {
      if (is_punct(spelling(op))) return op;
    }
    return Operator::none;
  }

  // Operands of `next` joined by the operators of one level, left to right; a comparison takes
  // one operator at the most.
  NodePtr operator_chain(std::initializer_list<Operator> ops, NodePtr (ParserImpl::*next)(),
                         bool repeats) {
    NodePtr left = (this->*next)();
    for (Operator op = operator_here(ops); op != Operator::none; op = operator_here(ops)) {
      auto n = start(NodeKind::binary);
      skip_newlines();
      n->op = op;
      add_kid(*n, std::move(left));
      // The right operand comes from the tighter level, so 1 - 2 - 3 becomes (1 - 2) - 3 and 1 + 2
      // * 3 keeps the product together.
      add_kid(*n, (this->*next)());
      left = n;
      // In "a < b < c" the second sign is left unread, and the caller then reports an error there.
      if (!repeats) break;
    }
    return left;
  }

  NodePtr comparison() {
    return operator_chain({Operator::equal, Operator::not_equal, Operator::less_equal,
                           Operator::greater_equal, Operator::less, Operator::greater},
                          &ParserImpl::additive, false);
  }
  NodePtr additive() {
    return operator_chain({Operator::add, Operator::subtract}, &ParserImpl::term, true);
  }
  NodePtr term() {
    return operator_chain({Operator::multiply, Operator::divide}, &ParserImpl::unary, true);
  }

  NodePtr unary() {
    if (is_punct(L"-")) {
      // Counted here because repeated minus signs recurse without going through expr.
      const Nest nest(*this);
      auto n = start(NodeKind::negate);
      add_kid(*n, unary());
      return n;
    }
    // The conversion applies to the whole call, so "f x as string" converts what f returns. A
    // minus in front is applied last: "-x as float" negates the converted value.
    NodePtr value = call();
    if (is_word(L"as")) {
      auto n = start(NodeKind::as);
      n->name = ascii_lower(expect_identifier());
      add_kid(*n, value);
      return n;
    }
    return value;
  }

  // Decides whether another argument follows in a call. Keywords other than the four constants end
  // the list, so "if f x then" stops at then. The minus sign is left out, which makes "f -1" a
  // subtraction.
  bool starts_operand() const {
    switch (cur().kind) {
      case Tok::number:
      case Tok::string:
      case Tok::name:
        return true;
      case Tok::ident: {
        std::wstring w = ascii_lower(cur().text);
        return !is_keyword(w) || w == L"true" || w == L"false" || w == L"undefined" || w == L"ok";
      }
      case Tok::punct:
        return cur().text == L"(" || cur().text == L"#(";
      default:
        return false;
    }
  }

  // Arguments are operands, not full expressions: "f a + b" adds b to the result of f a, and a sum
  // has to be bracketed to be passed. Only a name or a property can be called, so a literal or a
  // block is returned as it is.
  NodePtr call() {
    NodePtr head = operand();
    if (head->kind != NodeKind::identifier && head->kind != NodeKind::property) return head;
    auto n = make(NodeKind::call, head->line);
    add_kid(*n, head);
    // Looking one token ahead stays in bounds, since the current token is a bracket and the end
    // token comes later.
    if (is_punct(L"(") && t_[i_ + 1].kind == Tok::punct && t_[i_ + 1].text == L")") {
      i_ += 2;
      return n;
    }
    while (starts_operand()) add_kid(*n, operand());
    // Without arguments the head is returned unwrapped, which lets assignment accept it as a
    // target. "f()" returned earlier with a call node that has one kid, so it stays distinct from
    // a plain "f".
    return n->kids.size() == 1 ? head : n;
  }

  // Each suffix wraps what came before, so a.b[1] is an index node over a property node over a.
  // Blanks leave no token, so "f a [1]" passes the indexed a as one argument.
  NodePtr operand() {
    NodePtr n = factor();
    for (;;) {
      if (is_punct(L".")) {
        ++i_;
        auto p = make(NodeKind::property, cur().line);
        p->name = expect_identifier();
        add_kid(*p, n);
        n = p;
      } else if (is_punct(L"[")) {
        auto p = start(NodeKind::index);
        skip_newlines();
        add_kid(*p, n);
        add_kid(*p, expr());
        skip_newlines();
        expect_punct(L"]");
        n = p;
      } else {
        return n;
      }
    }
  }

  NodePtr literal(Value* v, int line) {
    auto n = make(NodeKind::literal, line);
    n->literal = v;
    return n;
  }

  NodePtr factor() {
    // The reference stays valid while the index moves, because the token list is not changed
    // during parsing.
    const Token& t = cur();
    int line = t.line;
    switch (t.kind) {
      case Tok::number:
        ++i_;
        return literal(t.number.get(), line);
      case Tok::string:
        ++i_;
        return literal(new String(t.text), line);
      case Tok::name:
        ++i_;
        return literal(Name::intern(t.text.c_str()), line);
      case Tok::ident: {
        std::wstring w = ascii_lower(t.text);
        if (w == L"true") return ++i_, literal(&true_value, line);
        if (w == L"false") return ++i_, literal(&false_value, line);
        if (w == L"undefined") return ++i_, literal(&undefined, line);
        if (w == L"ok") return ++i_, literal(&ok, line);
        auto n = make(NodeKind::identifier, line);
        // A reserved word that cannot start an operand ends up here and is refused: "1 + then"
        // gives "at then, expected a name".
        n->name = expect_identifier();
        return n;
      }
      case Tok::punct:
        if (t.text == L"(") {
          ++i_;
          // Brackets make a block even around a single expression, and "()" gives an empty one.
          auto block = make(NodeKind::block, line);
          skip_separators();
          while (!is_punct(L")")) {
            // Names the missing bracket; without this check expr would complain about a missing
            // expression instead.
            if (at_end()) expected(L"\")\"");
            add_kid(*block, expr());
            if (!is_punct(L")") && !is_separator()) expected(L"\")\"");
            skip_separators();
          }
          ++i_;
          return block;
        }
        if (t.text == L"#(") {
          ++i_;
          auto array = make(NodeKind::array, line);
          skip_newlines();
          while (!is_punct(L")")) {
            // The comma is demanded before each element but the first. "#()" is an empty array,
            // while "#(1,)" fails because an expression must follow the comma.
            if (!array->kids.empty()) {
              expect_punct(L",");
              skip_newlines();
            }
            add_kid(*array, expr());
            skip_newlines();
          }
          ++i_;
          return array;
        }
        break;
      default:
        break;
    }
    expected(L"an expression");
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
  int nesting_ = 0;
  const Program& program_;
};

// Numbers lines the way the lexer does: "a\n" gives "a" and an empty second line, which is where
// the end token stands. The carriage return of a "\r\n" pair is dropped, and an empty source still
// gives one line.
std::vector<std::wstring> split_lines(const std::wstring& source) {
  std::vector<std::wstring> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = source.find(L'\n', start);
    std::wstring line = source.substr(start, end == std::wstring::npos ? end : end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::wstring::npos) return lines;
    start = end + 1;
  }
}

// Compiled code as a script value.
class CodeTree : public Value {
 public:
  explicit CodeTree(std::shared_ptr<Program> program)
      : Value(&CodeTree_class), program_(std::move(program)) {}
  // The temporary pointer from run_program holds the result until get_heap_ptr has run. The tree
  // is kept afterwards, so the code can be evaluated again.
  Value* eval() override {
    // The result may outlive the caller's frames until the caller takes it.
    return run_program(program_).get()->get_heap_ptr();
  }
  void sprin1(CharStream* out) override { out->puts(L"<CodeTree>"); }

 private:
  std::shared_ptr<Program> program_;
};

}  // namespace

// `incomplete` may be null and is left untouched on success, so the caller should set it to false
// beforehand.
std::shared_ptr<Program> compile_program(const std::wstring& source, bool* incomplete) {
  auto program = std::make_shared<Program>();
  program->lines = split_lines(source);
  try {
    std::vector<Token> tokens = tokenize(source);
    ParserImpl parser(std::move(tokens), *program);
    // The inner handler exists because the parser, which knows whether it stopped at the end, is
    // out of scope in the outer one. Lexer errors occur before there is a parser and reach only
    // the outer handler.
    try {
      program->root = parser.parse_all();
    } catch (const CompileError&) {
      if (incomplete) *incomplete = parser.incomplete;
      throw;
    }
  } catch (const CompileError& e) {
    // Covers strings and comments left open. Parser messages start with other words, so the flag
    // set above stays as it is for them.
    if (incomplete && e.message().rfind(L"unterminated", 0) == 0) *incomplete = true;
    throw;
  }
  return program;
}

}  // namespace brimvault::host::script

// The stream is ignored; compile_all is given the one to read.
Parser::Parser(CharStream*) : Value(&Parser_class) {}

Value* Parser::compile_all(CharStream* source, int) {
  std::wstring text;
  // Compared with WEOF before narrowing to wchar_t, which may be too small to keep that value
  // distinct.
  for (wint_t c = source->get_char(); c != WEOF; c = source->get_char()) {
    text += static_cast<wchar_t>(c);
  }
  return new brimvault::host::script::CodeTree(brimvault::host::script::compile_program(text));
}

void Parser::sprin1(CharStream* out) {
  out->puts(L"<Parser>");
}
