// The match expression read once, as the GNU library reads it under this
// program's syntax bits (operators | ( ) * + ? without backslash, { }
// ordinary, anchors everywhere, \1 to \9 back-references, the GNU escapes),
// into a small tree. Its walks derive what is known of every match: the
// required literal (required_literal.h) and the expression for the
// prefilter's engine (engine_expression.h). Start-up only.
#pragma once

#include <cstddef>
#include <cstdint>

// Groups nested deeper than this are not read: the expression then proves
// nothing (no literal, no translation). The walks recurse once for each
// level, and the text's own bound (kMaxNesting, checked before) is wider.
inline constexpr int kMaxTreeNesting = 200;

// A set of byte values.
struct ByteSet {
  uint64_t words[4] = {};
  bool has(unsigned char c) const noexcept { return ((words[c >> 6] >> (c & 63)) & 1) != 0; }
  void add(unsigned char c) noexcept { words[c >> 6] |= uint64_t{1} << (c & 63); }
  void remove(unsigned char c) noexcept { words[c >> 6] &= ~(uint64_t{1} << (c & 63)); }
  void negate() noexcept {
    for (uint64_t& w : words) w = ~w;
  }
};

enum class NodeKind : uint8_t {
  kByte,           // one byte that stands for itself
  kSet,            // one byte of a set: a bracket expression, '.', \w \W \s \S
  kGroup,          // parentheses around alternatives
  kAlternative,    // one branch of a group or of the whole expression
  kRepeat,         // repetition operators with nothing to repeat, which the library passes over
  kAssertion,      // an anchor or assertion: ^ $ \< \> \b \B \` \'
  kBackReference,  // \1 to \9
};

// The repetition operators that follow an item (a byte, set, group or
// back-reference; never an assertion). A run of them is one repetition.
struct Repetition {
  bool repeated = false;  // any operator
  bool optional = false;  // a '*' or '?' among them
  bool star = false;      // a '*' among them
  bool plus = false;      // a '+' among them
};

struct Node {
  NodeKind kind = NodeKind::kByte;
  Repetition repetition;
  // kByte: the byte; kAssertion: the character after '\' ('<', '>', 'b',
  // 'B', '`', '\'') or '^' or '$'; kSet: '.' for a dot, else 0.
  unsigned char value = 0;
  // kSet: its bytes (for a dot, every byte, newline included); -1 when a
  // bracket expression's bytes are not known for sure.
  int32_t set = -1;
  int32_t child = -1;  // kGroup: its first alternative; kAlternative: its first item
  int32_t next = -1;   // the next alternative, or the next item of the branch
};

// The tree of an expression: nodes[0] is the expression's own group, whose
// alternatives are its branches.
class ExpressionTree {
 public:
  ExpressionTree() noexcept = default;
  ExpressionTree(const ExpressionTree&) = delete;
  ExpressionTree& operator=(const ExpressionTree&) = delete;
  ~ExpressionTree();

  // Reads size bytes of text in one pass. False (and no tree) when the text
  // is not one expression, nests deeper than kMaxTreeNesting or memory runs
  // out.
  bool read(const char* text, size_t size) noexcept;

  bool valid() const noexcept { return valid_; }
  const Node& node(int32_t i) const noexcept { return nodes_[i]; }
  const ByteSet& set(int32_t i) const noexcept { return sets_[i]; }
  static constexpr int32_t kRoot = 0;

 private:
  friend class TreeReader;
  int32_t add(NodeKind kind) noexcept;
  int32_t add_set(const ByteSet& set) noexcept;

  Node* nodes_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  ByteSet* sets_ = nullptr;  // kept apart: few nodes are sets
  int32_t set_count_ = 0;
  int32_t set_capacity_ = 0;
  bool valid_ = false;
};
