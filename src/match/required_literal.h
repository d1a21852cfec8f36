// The required literal: the longest byte string that every match of the
// expression can be proven to contain. The regex matcher looks for it first
// and skips the search of payloads without it.
#pragma once

#include <cstddef>

#include "match/expression_tree.h"

// The required literal of the expression read into tree; empty when none can
// be proven (also when the tree is not valid or memory runs out). Returns it
// in a new NUL-terminated allocation (to be released with free; null when
// out of memory) and its length in literal_size.
char* tree_required_literal(const ExpressionTree& tree, size_t* literal_size) noexcept;

// The same for the expression's text (size bytes, compiled under the syntax
// bits of pattern.h), read into a tree of its own.
char* required_literal(const char* expression, size_t size, size_t* literal_size) noexcept;
