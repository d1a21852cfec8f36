// The reading of the match expression into its tree.
#include "match/expression_tree.h"

#include <cstdlib>
#include <cstring>

#include "match/guarded_regex.h"

namespace {

bool is_repeat(char c) noexcept {
  return c == '*' || c == '+' || c == '?';
}

// The bytes of the named character class in the POSIX locale; false for a
// name the library does not know.
bool class_bytes(const char* name, size_t size, ByteSet* set) noexcept {
  static const char* const kNames[] = {"alpha", "upper", "lower", "digit", "xdigit", "space",
                                       "print", "punct", "graph", "cntrl", "blank",  "alnum"};
  int which = -1;
  for (int i = 0; i < 12; ++i) {
    if (strlen(kNames[i]) == size && memcmp(kNames[i], name, size) == 0) which = i;
  }
  if (which < 0) return false;
  for (int c = 0; c < 0x80; ++c) {
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    bool xdigit = digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    bool space = c == ' ' || (c >= '\t' && c <= '\r');
    bool print = c >= 0x20 && c<0x7f, graph = c> 0x20 && c < 0x7f;
    bool alnum = upper || lower || digit;
    const bool member[] = {upper || lower,
                           upper,
                           lower,
                           digit,
                           xdigit,
                           space,
                           print,
                           graph && !alnum,
                           graph,
                           !print,
                           c == ' ' || c == '\t',
                           alnum};
    if (member[which]) set->add(static_cast<unsigned char>(c));
  }
  return true;
}

// GNU's word characters (letters, digits and '_' in the POSIX locale) or
// white space, or all bytes but those when negate.
ByteSet word_or_space(bool word, bool negate) noexcept {
  ByteSet set;
  if (word) {
    class_bytes("alnum", 5, &set);
    set.add('_');
  } else {
    class_bytes("space", 5, &set);
  }
  if (negate) set.negate();
  return set;
}

}  // namespace

// One pass over the text, recursing once for each group.
class TreeReader {
 public:
  TreeReader(ExpressionTree* tree, const char* text, size_t size) noexcept
      : tree_(tree), text_(text), size_(size) {}

  bool read() noexcept {
    int32_t root = tree_->add(NodeKind::kGroup);
    if (root < 0) return false;
    alternatives(root, 0);
    return !failed_ && pos_ == size_;
  }

 private:
  bool at_end() const noexcept { return pos_ >= size_; }

  // Appends a node of kind after last (or as parent's first child when last
  // is none) and returns it, or -1 when memory runs out.
  int32_t append(NodeKind kind, int32_t parent, int32_t* last) noexcept {
    int32_t i = tree_->add(kind);
    if (i < 0) {
      failed_ = true;
      return -1;
    }
    if (*last < 0) {
      tree_->nodes_[parent].child = i;
    } else {
      tree_->nodes_[*last].next = i;
    }
    *last = i;
    return i;
  }

  // The branches of group (the expression's own, or a parenthesized one at
  // nesting depth).
  void alternatives(int32_t group, int depth) noexcept {
    if (depth > kMaxTreeNesting) {
      failed_ = true;
      return;
    }
    int32_t last = -1;
    for (;;) {
      int32_t branch = append(NodeKind::kAlternative, group, &last);
      if (branch < 0) return;
      sequence(branch, depth);
      if (failed_ || at_end() || text_[pos_] != '|') return;
      ++pos_;
    }
  }

  // The items of one branch, up to its '|', its group's ')' or the end.
  void sequence(int32_t branch, int depth) noexcept {
    int32_t last = -1;
    while (!failed_ && !at_end() && text_[pos_] != '|') {
      if (text_[pos_] == ')') {
        if (depth == 0) failed_ = true;  // the library rejects it
        return;
      }
      if (is_repeat(text_[pos_])) {
        // A repetition with nothing to repeat (first in a branch, or behind
        // an anchor): the library passes over it.
        while (!at_end() && is_repeat(text_[pos_])) ++pos_;
        append(NodeKind::kRepeat, branch, &last);
        continue;
      }
      int32_t item = read_item(branch, &last, depth);
      if (item < 0 || tree_->nodes_[item].kind == NodeKind::kAssertion) continue;
      Repetition r;
      for (; !at_end() && is_repeat(text_[pos_]); ++pos_) {
        r.repeated = true;
        r.optional = r.optional || text_[pos_] != '+';
        r.star = r.star || text_[pos_] == '*';
        r.plus = r.plus || text_[pos_] == '+';
      }
      tree_->nodes_[item].repetition = r;
    }
  }

  // One character, set, group, back-reference or assertion, appended to
  // branch; its index, or -1 on failure.
  int32_t read_item(int32_t branch, int32_t* last, int depth) noexcept {
    char c = text_[pos_++];
    switch (c) {
      case '(': {
        int32_t group = append(NodeKind::kGroup, branch, last);
        if (group < 0) return -1;
        alternatives(group, depth + 1);
        if (failed_ || at_end() || text_[pos_] != ')') {
          failed_ = true;
          return -1;
        }
        ++pos_;
        return group;
      }
      case '[': {
        size_t start = pos_;
        size_t end = bracket_end(text_, size_, pos_);
        if (end == 0) {
          failed_ = true;  // no closing bracket: the library rejects it
          return -1;
        }
        pos_ = end;
        ByteSet set;
        if (!read_bracket(start, end, &set)) return append(NodeKind::kSet, branch, last);
        return set_item(branch, last, set, 0);
      }
      case '.': {
        ByteSet set;
        set.negate();
        return set_item(branch, last, set, '.');
      }
      case '^':
      case '$':
        return value_item(NodeKind::kAssertion, branch, last, static_cast<unsigned char>(c));
      case '\\': {
        if (at_end()) {
          failed_ = true;
          return -1;
        }
        char e = text_[pos_++];
        if (e >= '1' && e <= '9') {
          return value_item(NodeKind::kBackReference, branch, last, static_cast<unsigned char>(e));
        }
        if (e == 'w' || e == 'W' || e == 's' || e == 'S') {
          return set_item(branch, last, word_or_space(e == 'w' || e == 'W', e == 'W' || e == 'S'),
                          0);
        }
        if (e != '\0' && strchr("<>bB`'", e) != nullptr) {
          return value_item(NodeKind::kAssertion, branch, last, static_cast<unsigned char>(e));
        }
        return value_item(NodeKind::kByte, branch, last, static_cast<unsigned char>(e));
      }
      default:
        return value_item(NodeKind::kByte, branch, last, static_cast<unsigned char>(c));
    }
  }

  int32_t value_item(NodeKind kind, int32_t branch, int32_t* last, unsigned char value) noexcept {
    int32_t i = append(kind, branch, last);
    if (i >= 0) tree_->nodes_[i].value = value;
    return i;
  }

  int32_t set_item(int32_t branch, int32_t* last, const ByteSet& set,
                   unsigned char value) noexcept {
    int32_t i = append(NodeKind::kSet, branch, last);
    if (i < 0) return i;
    int32_t stored = tree_->add_set(set);
    if (stored < 0) {
      failed_ = true;
      return -1;
    }
    tree_->nodes_[i].set = stored;
    tree_->nodes_[i].value = value;
    return i;
  }

  // One member of a bracket expression: a byte, or a name in "[:", "[." or
  // "[=" brackets.
  struct Member {
    char kind = 0;  // 0 for a byte, else the name's delimiter ':', '.' or '='
    unsigned char byte = 0;
    const char* name = nullptr;
    size_t name_size = 0;
  };

  // Reads the member at *at, before end. A '-' is a member only where it may
  // be one (first, or last before the closing ']').
  bool read_member(size_t* at, size_t end, bool hyphen_allowed, Member* m) const noexcept {
    size_t p = *at;
    if (p >= end) return false;
    if (text_[p] == '[' && p + 1 < end && text_[p + 1] != '\0' &&
        strchr(":.=", text_[p + 1]) != nullptr) {
      m->kind = text_[p + 1];
      m->name = text_ + p + 2;
      for (p += 2;; ++p) {
        if (p + 1 >= end) return false;
        if (text_[p] == m->kind && text_[p + 1] == ']') break;
      }
      m->name_size = static_cast<size_t>(text_ + p - m->name);
      *at = p + 2;
      return true;
    }
    if (text_[p] == '-' && !hyphen_allowed && !(p + 1 < end && text_[p + 1] == ']')) return false;
    m->byte = static_cast<unsigned char>(text_[p]);
    *at = p + 1;
    return true;
  }

  // The byte that a member names as a range's end: itself, or a collating
  // symbol of one byte. Bytes from 0x80 on are not ordered with certainty.
  static bool range_end(const Member& m, unsigned char* byte) noexcept {
    if (m.kind == 0) {
      *byte = m.byte;
    } else if (m.kind == '.' && m.name_size == 1) {
      *byte = static_cast<unsigned char>(m.name[0]);
    } else {
      return false;
    }
    return *byte < 0x80;
  }

  // The bytes of the bracket expression whose text (after its '[', with the
  // closing ']') is text_[start, end), read as the library reads it in the
  // POSIX locale. False when not sure.
  bool read_bracket(size_t start, size_t end, ByteSet* set) const noexcept {
    size_t p = start;
    bool negate = p < end && text_[p] == '^';
    if (negate) ++p;
    for (bool first = true;; first = false) {
      Member low;
      if (!read_member(&p, end, first, &low) || p >= end) return false;
      bool named = low.kind == ':' || low.kind == '=';
      if (!named && text_[p] == '-' && !(p + 1 < end && text_[p + 1] == ']')) {
        ++p;
        Member high;
        unsigned char from = 0, to = 0;
        if (!read_member(&p, end, true, &high) || !range_end(low, &from) || !range_end(high, &to) ||
            from > to) {
          return false;
        }
        for (unsigned c = from; c <= to; ++c) set->add(static_cast<unsigned char>(c));
      } else if (low.kind == 0) {
        set->add(low.byte);
      } else if (low.kind == ':') {
        if (!class_bytes(low.name, low.name_size, set)) return false;
      } else if (low.name_size == 1) {
        // An equivalence class or a collating symbol of one byte: that byte.
        set->add(static_cast<unsigned char>(low.name[0]));
      } else {
        return false;
      }
      if (p >= end) return false;
      if (text_[p] == ']') break;
    }
    if (negate) set->negate();
    return p + 1 == end;
  }

  ExpressionTree* tree_;
  const char* text_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;  // not one expression, too deep, or out of memory
};

namespace {

// Makes room for one more element in an array of count elements, grown by
// doubling; false when memory runs out.
template <typename T>
bool make_room(T** array, int32_t count, int32_t* capacity) noexcept {
  if (count < *capacity) return true;
  if (*capacity > INT32_MAX / 2) return false;
  int32_t grown_capacity = *capacity == 0 ? 64 : *capacity * 2;
  auto* grown = static_cast<T*>(realloc(*array, sizeof(T) * static_cast<size_t>(grown_capacity)));
  if (grown == nullptr) return false;
  *array = grown;
  *capacity = grown_capacity;
  return true;
}

}  // namespace

ExpressionTree::~ExpressionTree() {
  free(nodes_);
  free(sets_);
}

int32_t ExpressionTree::add(NodeKind kind) noexcept {
  if (!make_room(&nodes_, count_, &capacity_)) return -1;
  nodes_[count_] = Node();
  nodes_[count_].kind = kind;
  return count_++;
}

int32_t ExpressionTree::add_set(const ByteSet& set) noexcept {
  if (!make_room(&sets_, set_count_, &set_capacity_)) return -1;
  sets_[set_count_] = set;
  return set_count_++;
}

bool ExpressionTree::read(const char* text, size_t size) noexcept {
  count_ = 0;
  set_count_ = 0;
  valid_ = TreeReader(this, text, size).read();
  return valid_;
}
