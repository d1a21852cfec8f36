// The translation for the prefilter: the expression rewritten in the syntax
// of the prefilter's engine (Perl-like, bytes, no UTF-8), compiled there
// with multi-line anchors. It must match at least every payload that the
// expression matches; where the walk is not sure of that, it gives up and
// the payloads are searched as without a prefilter. Every character and set
// is written out as bytes in hexadecimal, so that no escape or class of the
// other dialect is left to its reading.
#include "match/engine_expression.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kTableSize = 256;

// The text written so far, in storage of its own (grown by doubling).
class Output {
 public:
  Output() noexcept = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { free(data_); }

  bool failed() const noexcept { return failed_; }

  void add(const char* text) noexcept { append(text, strlen(text)); }

  // One byte that stands for itself.
  void add_byte(unsigned char c) noexcept {
    if (c < 0x80 && isalnum(c) != 0) {
      char one = static_cast<char>(c);
      append(&one, 1);
    } else {
      add_hex(c);
    }
  }

  // A class of the bytes in set; an empty set cannot be written and fails.
  void add_set(const ByteSet& set) noexcept {
    add("[");
    bool any = false;
    for (size_t low = 0; low < kTableSize; ++low) {
      if (!set.has(static_cast<unsigned char>(low))) continue;
      size_t high = low;
      while (high + 1 < kTableSize && set.has(static_cast<unsigned char>(high + 1))) ++high;
      add_hex(static_cast<unsigned char>(low));
      if (high != low) {
        add("-");
        add_hex(static_cast<unsigned char>(high));
      }
      any = true;
      low = high;
    }
    add("]");
    if (!any) failed_ = true;
  }

  // Hands the text over in a NUL-terminated allocation (null when anything
  // failed).
  char* release() noexcept {
    append("", 1);
    if (failed_) return nullptr;
    char* text = data_;
    data_ = nullptr;
    return text;
  }

 private:
  void add_hex(unsigned char c) noexcept {
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    append(hex, 4);
  }

  void append(const char* bytes, size_t size) noexcept {
    if (failed_) return;
    if (size_ + size > capacity_) {
      size_t capacity = capacity_ == 0 ? 64 : capacity_;
      while (capacity < size_ + size) capacity *= 2;
      char* grown = static_cast<char*>(realloc(data_, capacity));
      if (grown == nullptr) {
        failed_ = true;
        return;
      }
      data_ = grown;
      capacity_ = capacity;
    }
    memcpy(data_ + size_, bytes, size);
    size_ += size;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

// The walk: a group's alternatives, each a sequence of items, written out
// as they are read. Each returns whether what it walked matches the empty
// text with no anchor or assertion on the way (at every offset of every
// payload); false when unsure.
class EngineWalk {
 public:
  // `.` matches a newline when dot_newline. Without keep_assertions, every
  // anchor and assertion is left out.
  EngineWalk(const ExpressionTree& tree, Output* out, bool dot_newline,
             bool keep_assertions) noexcept
      : tree_(tree),
        out_(out),
        dot_newline_(dot_newline),
        repeated_depth_(keep_assertions ? 0 : 1) {}

  bool unsure() const noexcept { return unsure_; }

  bool alternatives(int32_t group) noexcept {
    bool empty_everywhere = false;
    for (int32_t branch = tree_.node(group).child; branch >= 0; branch = tree_.node(branch).next) {
      if (branch != tree_.node(group).child) out_->add("|");
      bool branch_empty = sequence(branch);
      empty_everywhere = empty_everywhere || branch_empty;
    }
    return empty_everywhere;
  }

 private:
  bool sequence(int32_t branch) noexcept {
    bool empty_everywhere = true;
    for (int32_t i = tree_.node(branch).child; i >= 0; i = tree_.node(i).next) {
      const Node& item = tree_.node(i);
      // A repetition with nothing to repeat is written as nothing, and
      // counts as unknown text.
      bool item_empty = item.kind == NodeKind::kRepeat ? false : write_item(i);
      const Repetition& r = item.repetition;
      if (r.optional) item_empty = true;
      // A run of repetitions is one: only '+' repeats one or more times,
      // only '?' at most once, any other mix any number of times. (The
      // other dialect would read "+?" as a lazy repetition and "**" as an
      // error.) Any text repeated is any text.
      if (r.repeated && item.kind != NodeKind::kBackReference) {
        out_->add(r.star || (r.plus && r.optional) ? "*" : r.plus ? "+" : "?");
      }
      empty_everywhere = empty_everywhere && item_empty;
    }
    return empty_everywhere;
  }

  // Writes one item, before its repetition.
  bool write_item(int32_t i) noexcept {
    const Node& item = tree_.node(i);
    switch (item.kind) {
      case NodeKind::kGroup: {
        // The GNU search does not hold anchors and assertions inside a
        // repeated group to what they say: there they are left out.
        bool repeated = item.repetition.repeated;
        repeated_depth_ += repeated;
        out_->add("(?:");
        bool empty_everywhere = alternatives(i);
        out_->add(")");
        repeated_depth_ -= repeated;
        return empty_everywhere;
      }
      case NodeKind::kSet:
        if (item.set < 0) {
          unsure_ = true;
        } else if (item.value == '.' && !dot_newline_) {
          ByteSet set = tree_.set(item.set);
          set.remove('\n');
          out_->add_set(set);
        } else {
          out_->add_set(tree_.set(item.set));
        }
        return false;
      case NodeKind::kBackReference:
        // The engine has none, and any text is more than whatever the group
        // matched.
        out_->add("[\\x00-\\xff]*");
        return false;
      case NodeKind::kAssertion:
        return assertion(i);
      case NodeKind::kByte:
        out_->add_byte(item.value);
        return false;
      default:
        return false;
    }
  }

  // Writes an anchor or assertion, left out in a repeated group (or
  // everywhere without keep_assertions): without them the translation
  // matches more, never less. One left out is matched everywhere there.
  bool assertion(int32_t i) noexcept {
    if (repeated_depth_ != 0) return true;
    switch (tree_.node(i).value) {
      case '^':
        // The GNU search's '^' also matches after a newline that ends the
        // payload, where the engine's does not: there it is written as
        // "start of a line or end of the payload", unless the next item of
        // its branch consumes a byte, which the payload's end does not
        // leave room for.
        out_->add(next_consumes(i) ? "^" : "(?:^|\\z)");
        break;
      case '$':
        out_->add("$");
        break;
      case 'B':
        out_->add("\\B");
        break;
      case '`':
        out_->add("\\A");
        break;
      case '\'':
        out_->add("\\z");
        break;
      default:  // \b, and a word's start or end, which is at least a word boundary
        out_->add("\\b");
        break;
    }
    return false;
  }

  // Whether the item after i consumes at least one byte of every match: a
  // byte or a set, repeated at least once.
  bool next_consumes(int32_t i) const noexcept {
    int32_t next = tree_.node(i).next;
    if (next < 0) return false;
    const Node& item = tree_.node(next);
    return (item.kind == NodeKind::kByte || item.kind == NodeKind::kSet) &&
           !item.repetition.optional;
  }

  const ExpressionTree& tree_;
  Output* out_;
  bool dot_newline_;
  bool unsure_ = false;     // the translation gives up
  int repeated_depth_ = 0;  // groups around the item that repeat
};

}  // namespace

char* tree_engine_expression(const ExpressionTree& tree, bool dot_spans_lines, bool keep_assertions,
                             bool* matches_everything) noexcept {
  if (!tree.valid()) return nullptr;
  Output out;
  EngineWalk walk(tree, &out, dot_spans_lines, keep_assertions);
  bool empty_everywhere = walk.alternatives(ExpressionTree::kRoot);
  if (walk.unsure()) return nullptr;
  char* text = out.release();
  *matches_everything = text != nullptr && empty_everywhere;
  return text;
}

char* prefilter_expression(const char* expression, size_t size, bool dot_spans_lines,
                           bool keep_assertions, bool* matches_everything) noexcept {
  ExpressionTree tree;
  tree.read(expression, size);
  return tree_engine_expression(tree, dot_spans_lines, keep_assertions, matches_everything);
}
