// Preparation of the match expression: a GNU regular expression (with -i, -w
// and -M) or, with -X, a byte string written in hexadecimal. Chooses the
// matcher and prints the "match:" banner.
#pragma once

#include <cstddef>

// The two walks of the expression's tree, whose text-reading forms the
// tests and fuzz targets call with a prepared expression.
#include "match/engine_expression.h"
#include "match/required_literal.h"

// Does nothing without a match expression. Ends the run with status -1 on
// every failure.
void prepare_pattern();

// Returns 1 iff text is acceptable as a hexadecimal byte string: everything
// after the first lower-case 'x' (or the whole text without one) consists of
// hexadecimal digits. An empty digit string is acceptable.
int is_hex_text(const char* text);

// Syntax bits under which expressions are compiled.
inline constexpr unsigned long kSyntaxDotNewline = 0xA05C;    // default
inline constexpr unsigned long kSyntaxDotNoNewline = 0xA01C;  // -M
