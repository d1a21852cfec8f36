// Preparation of the match expression: a GNU regular expression (with -i, -w
// and -M) or, with -X, a byte string written in hexadecimal. Chooses the
// matcher and prints the "match:" banner.
#pragma once

#include <cstddef>

// Does nothing without a match expression. Ends the run with status -1 on
// every failure.
void prepare_pattern();

// Returns 1 iff text is acceptable as a hexadecimal byte string: everything
// after the first lower-case 'x' (or the whole text without one) consists of
// hexadecimal digits. An empty digit string is acceptable.
int is_hex_text(const char* text);

// The longest byte string that every match of the expression (size bytes,
// compiled under the syntax bits below) can be proven to contain; empty when
// none can be (also when memory runs out). Returns it in a new NUL-terminated
// allocation (to be released with free; null when out of memory) and its
// length in literal_size.
char* required_literal(const char* expression, size_t size, size_t* literal_size) noexcept;

// The expression (size bytes, compiled under the syntax bits below, `.`
// matching a newline when dot_spans_lines) in the prefilter engine's syntax:
// an expression that matches, with multi-line anchors and without UTF-8, at
// least every text that this one matches; without keep_assertions it leaves
// out every anchor and assertion. Null when the translation is not sure of
// that (or memory runs out). Otherwise a new NUL-terminated allocation (to
// be released with free), and matches_everything tells whether the
// translation matches the empty text with no anchor or assertion on the
// way, and so every payload.
char* prefilter_expression(const char* expression, size_t size, bool dot_spans_lines,
                           bool keep_assertions, bool* matches_everything) noexcept;

// Syntax bits under which expressions are compiled.
inline constexpr unsigned long kSyntaxDotNewline = 0xA05C;    // default
inline constexpr unsigned long kSyntaxDotNoNewline = 0xA01C;  // -M
