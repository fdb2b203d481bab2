// The lexer: comments and blanks skipped, numbers, strings with their escapes, names and
// punctuation, each token with the line it starts on.
#include "lexer.h"

#include <cwctype>
#include <string>

#include "host/sdk/maxscript/exceptions.h"

namespace brimvault::host::script {

namespace {

// Reads the source once from front to back and cuts it into tokens. Each round skips blanks and
// comments, then picks the kind of token from the next one or two characters and hands over to the
// number or string reader where needed. The position and the line counter are shared by all of
// these, so code that steps over a line end must also count it, or later tokens and error messages
// name the wrong line. Keywords come out as plain identifiers; the parser tells them apart through
// is_keyword.
bool is_ident_start(wchar_t c) {
  return std::iswalpha(c) || c == L'_';
}
bool is_ident_char(wchar_t c) {
  return std::iswalnum(c) || c == L'_';
}

const wchar_t* const kKeywords[] = {
    L"if",    L"then", L"else",  L"do",    L"for",    L"in",    L"to",        L"by",    L"collect",
    L"while", L"try",  L"catch", L"throw", L"return", L"fn",    L"function",  L"local", L"global",
    L"and",   L"or",   L"not",   L"as",    L"true",   L"false", L"undefined", L"ok"};

class Lexer {
 public:
  explicit Lexer(const std::wstring& source) : s_(source) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      // The end token is stored before the loop returns, so the list is never empty and the parser
      // can rely on it as a stop.
      Token t = next();
      out.push_back(t);
      if (t.kind == Tok::end) return out;
    }
  }

 private:
  [[noreturn]] void fail(const std::wstring& message) {
    CompileError error(message);
    error.set_source(line_, line_text());
    throw error;
  }

  // Finds the line around the current position by looking for the line end before it. In "a\nb" at
  // position 2, the search from 1 finds the break at 1, so the text starts at 2 and is "b".
  std::wstring line_text() const {
    std::size_t start = s_.rfind(L'\n', pos_ ? pos_ - 1 : 0);
    start = (start == std::wstring::npos || start >= pos_) ? 0 : start + 1;
    if (pos_ == 0) start = 0;
    std::size_t end = s_.find(L'\n', start);
    return s_.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  }

  // Past the end this gives a null character, so looking ahead needs no bounds check; next takes
  // that character as the end of the source.
  wchar_t peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : L'\0';
  }

  // A "--" comment stops short of its line end, which still becomes a token and closes the
  // expression. A block comment swallows the line ends inside it, so an expression can go on after
  // it; block comments do not nest.
  void skip_blanks() {
    for (;;) {
      wchar_t c = peek();
      if (c == L' ' || c == L'\t' || c == L'\r') {
        ++pos_;
      } else if (c == L'-' && peek(1) == L'-') {
        while (pos_ < s_.size() && s_[pos_] != L'\n') ++pos_;
      } else if (c == L'/' && peek(1) == L'*') {
        pos_ += 2;
        while (pos_ < s_.size() && !(s_[pos_] == L'*' && peek(1) == L'/')) {
          if (s_[pos_] == L'\n') ++line_;
          ++pos_;
        }
        if (pos_ >= s_.size()) fail(L"unterminated comment");
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  Token next() {
    skip_blanks();
    Token t;
    // Taken before the token is read, so a string that spans lines carries the line of its opening
    // quote.
    t.line = line_;
    wchar_t c = peek();
    if (c == L'\0') return t;
    if (c == L'\n') {
      ++pos_;
      ++line_;
      t.kind = Tok::newline;
      return t;
    }
    if (std::iswdigit(c)) return number(t);
    if (c == L'"') {
      ++pos_;
      return string(t, false);
    }
    if (c == L'@' && peek(1) == L'"') {
      pos_ += 2;
      return string(t, true);
    }
    if (c == L'#' && is_ident_start(peek(1))) {
      ++pos_;
      t.kind = Tok::name;
      while (is_ident_char(peek())) t.text += s_[pos_++];
      return t;
    }
    if (is_ident_start(c)) {
      t.kind = Tok::ident;
      while (is_ident_char(peek())) t.text += s_[pos_++];
      return t;
    }
    // Pairs are tried before single characters; otherwise "<=" would come out as "<" and "=".
    static const wchar_t* const kTwo[] = {L"==", L"!=", L"<=", L">=", L"+=",
                                          L"-=", L"*=", L"/=", L"#("};
    for (const wchar_t* two : kTwo) {
      if (c == two[0] && peek(1) == two[1]) {
        pos_ += 2;
        t.kind = Tok::punct;
        t.text = two;
        return t;
      }
    }
    if (std::wstring(L"()[],;.=<>+-*/").find(c) != std::wstring::npos) {
      ++pos_;
      t.kind = Tok::punct;
      t.text = std::wstring(1, c);
      return t;
    }
    fail(std::wstring(L"unexpected character '") + c + L"'");
  }

  // A point or an exponent counts only with a digit after it: "1.x" gives 1, "." and x, and "2e"
  // gives 2 and the name e. A leading minus is left to the parser.
  Token number(Token& t) {
    std::size_t start = pos_;
    bool is_float = false;
    while (std::iswdigit(peek())) ++pos_;
    if (peek() == L'.' && std::iswdigit(peek(1))) {
      is_float = true;
      ++pos_;
      while (std::iswdigit(peek())) ++pos_;
    }
    if ((peek() == L'e' || peek() == L'E') &&
        (std::iswdigit(peek(1)) ||
         ((peek(1) == L'-' || peek(1) == L'+') && std::iswdigit(peek(2))))) {
      is_float = true;
      // Steps over the "e" and the sign or first digit after it, which the condition has already
      // checked.
      pos_ += 2;
      while (std::iswdigit(peek())) ++pos_;
    }
    std::wstring text = s_.substr(start, pos_ - start);
    t.kind = Tok::number;
    t.text = text;
    if (is_float) {
      t.number = new Float(std::wcstof(text.c_str(), nullptr));
    } else {
      // Integer literals wrap into 32 bits, as the engine's do.
      unsigned long long v = std::wcstoull(text.c_str(), nullptr, 10);
      // For example, 4294967295 becomes -1 and 4294967296 becomes 0.
      t.number = new Integer(static_cast<int>(static_cast<unsigned int>(v)));
    }
    return t;
  }

  // Starts after the opening quote. In a verbatim string a backslash is an ordinary character, so
  // such a string cannot contain a quote.
  Token string(Token& t, bool verbatim) {
    t.kind = Tok::string;
    for (;;) {
      // compile_program recognizes unfinished input by messages that begin with "unterminated", so
      // that word must stay first.
      if (pos_ >= s_.size()) fail(L"unterminated string");
      wchar_t c = s_[pos_++];
      if (c == L'"') return t;
      if (c == L'\n') ++line_;
      if (c == L'\\' && !verbatim) {
        if (pos_ >= s_.size()) fail(L"unterminated string");
        wchar_t e = s_[pos_++];
        switch (e) {
          case L'n':
            t.text += L'\n';
            break;
          case L't':
            t.text += L'\t';
            break;
          case L'r':
            t.text += L'\r';
            break;
          case L'"':
          case L'\\':
            t.text += e;
            break;
          default:
            fail(std::wstring(L"unknown escape \\") + e + L" in string");
        }
        continue;
      }
      t.text += c;
    }
  }

  // Borrowed, not copied: the source has to outlive the lexer.
  const std::wstring& s_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

bool is_keyword(const std::wstring& lowered) {
  for (const wchar_t* k : kKeywords) {
    if (lowered == k) return true;
  }
  return false;
}

std::vector<Token> tokenize(const std::wstring& source) {
  return Lexer(source).run();
}

}  // namespace brimvault::host::script
