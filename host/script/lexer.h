// The script lexer: source text to tokens, each with its line.
// Errors: a fault in the text raises CompileError with the line it is on.
#pragma once

#include <string>
#include <vector>

#include "heap.h"

namespace brimvault::host::script {

enum class Tok { end, newline, number, string, name, ident, punct };

struct Token {
  Tok kind = Tok::end;
  std::wstring text;  // identifier (as written), punctuation, string contents
  ValuePtr number;
  int line = 1;
};

/// True for the words the language reserves; `lowered` is a word in lower case.
bool is_keyword(const std::wstring& lowered);

/// The tokens of the whole `source`, the last of kind Tok::end.
std::vector<Token> tokenize(const std::wstring& source);

}  // namespace brimvault::host::script
