// The expression for the prefilter's engine, written by a walk over the
// expression's tree.
#pragma once

#include <cstddef>

#include "match/expression_tree.h"

// The expression read into tree in the prefilter engine's syntax: an
// expression that matches, with multi-line anchors and without UTF-8, at
// least every text that this one matches (`.` matching a newline when
// dot_spans_lines); without keep_assertions it leaves out every anchor and
// assertion. Null when the translation is not sure of that (also when the
// tree is not valid or memory runs out). Otherwise a new NUL-terminated
// allocation (to be released with free), and matches_everything tells
// whether the translation matches the empty text with no anchor or
// assertion on the way, and so every payload.
char* tree_engine_expression(const ExpressionTree& tree, bool dot_spans_lines, bool keep_assertions,
                             bool* matches_everything) noexcept;

// The same for the expression's text (size bytes, compiled under the syntax
// bits of pattern.h), read into a tree of its own.
char* prefilter_expression(const char* expression, size_t size, bool dot_spans_lines,
                           bool keep_assertions, bool* matches_everything) noexcept;
