// The required literal, derived by a walk over the expression's tree.
#include "match/required_literal.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// What is derived for each piece is what every text it matches begins with,
// ends with and contains; whatever cannot be proven contributes nothing, so
// the result may be shorter than it could be but is never wrong.

// Set when an allocation of the derivation fails; the derivation then proves
// nothing rather than something it could not keep.
bool out_of_memory = false;

// A byte string of the derivation. Copies and slices share their bytes
// (counted references, one thread), so that passing a long text on from one
// piece to the next costs nothing; only a join writes bytes. Plain
// allocations and nothing that can throw.
class Text {
 public:
  Text() noexcept = default;
  Text(const char* bytes, size_t size) noexcept { assign(bytes, size, nullptr, 0); }
  Text(const Text& other) noexcept : block_(other.block_), data_(other.data_), size_(other.size_) {
    if (block_ != nullptr) ++block_->references;
  }
  Text(Text&& other) noexcept { swap(other); }
  Text& operator=(Text other) noexcept {
    swap(other);
    return *this;
  }
  ~Text() {
    if (block_ != nullptr && --block_->references == 0) free(block_);
  }

  size_t size() const noexcept { return size_; }
  char operator[](size_t i) const noexcept { return data_[i]; }
  bool operator==(const Text& other) const noexcept {
    return size_ == other.size_ && (size_ == 0 || memcmp(data_, other.data_, size_) == 0);
  }
  Text operator+(const Text& other) const noexcept {
    if (other.size_ == 0) return *this;
    if (size_ == 0) return other;
    Text joined;
    joined.assign(data_, size_, other.data_, other.size_);
    return joined;
  }
  Text slice(size_t start, size_t size) const noexcept {
    Text part;
    if (size == 0) return part;
    part = *this;
    part.data_ += start;
    part.size_ = size;
    return part;
  }
  // Hands the bytes over in a NUL-terminated allocation (null when out of
  // memory).
  char* release() noexcept {
    char* bytes = static_cast<char*>(malloc(size_ + 1));
    if (bytes == nullptr) return nullptr;
    if (size_ != 0) memcpy(bytes, data_, size_);
    bytes[size_] = '\0';
    return bytes;
  }

 private:
  // The shared storage: its count of references, then the bytes.
  struct Block {
    size_t references;
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  };

  // Stores a followed by b.
  void assign(const char* a, size_t a_size, const char* b, size_t b_size) noexcept {
    if (a_size + b_size == 0) return;
    block_ = static_cast<Block*>(malloc(sizeof(Block) + a_size + b_size));
    if (block_ == nullptr) {
      out_of_memory = true;
      return;
    }
    block_->references = 1;
    char* bytes = block_->bytes();
    if (a_size != 0) memcpy(bytes, a, a_size);
    if (b_size != 0) memcpy(bytes + a_size, b, b_size);
    data_ = bytes;
    size_ = a_size + b_size;
  }
  void swap(Text& other) noexcept {
    std::swap(block_, other.block_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  Block* block_ = nullptr;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Bytes gathered a few at a time (grown by doubling) and handed over as a
// Text.
class ByteRun {
 public:
  ByteRun() noexcept = default;
  ByteRun(const ByteRun&) = delete;
  ByteRun& operator=(const ByteRun&) = delete;
  ~ByteRun() { free(data_); }

  bool empty() const noexcept { return size_ == 0; }
  void push(const Text& text) noexcept {
    for (size_t i = 0; i < text.size(); ++i) push(text[i]);
  }
  void push(char c) noexcept {
    if (size_ == capacity_) {
      size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
      char* grown = static_cast<char*>(realloc(data_, capacity));
      if (grown == nullptr) {
        out_of_memory = true;
        return;
      }
      data_ = grown;
      capacity_ = capacity;
    }
    data_[size_++] = c;
  }
  // The bytes gathered, which are then forgotten.
  Text take() noexcept {
    Text text(data_, size_);
    size_ = 0;
    return text;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// What is known about every text that a piece of the expression matches.
struct Known {
  bool exact = false;  // every match is exactly `inner`
  Text prefix;         // every match begins with it
  Text suffix;         // every match ends with it
  Text inner;          // every match contains it
};

Known exactly(const Text& text) noexcept {
  return {true, text, text, text};
}

void keep_longer(Text& best, const Text& candidate) noexcept {
  if (candidate.size() > best.size()) best = candidate;
}

// a followed by b.
Known concatenate(const Known& a, const Known& b) noexcept {
  Known k;
  k.exact = a.exact && b.exact;
  k.prefix = a.exact ? a.inner + b.prefix : a.prefix;
  k.suffix = b.exact ? a.suffix + b.inner : b.suffix;
  k.inner = a.inner;
  keep_longer(k.inner, b.inner);
  keep_longer(k.inner, a.suffix + b.prefix);
  keep_longer(k.inner, k.prefix);
  keep_longer(k.inner, k.suffix);
  return k;
}

// The longest text that occurs in both a and b; none when that would take
// too long to find (a start-up cost, bounded for huge expressions).
Text common_text(const Text& a, const Text& b) noexcept {
  if (a.size() == 0 || b.size() == 0 || a.size() * b.size() > (size_t{1} << 22)) return {};
  auto* previous = static_cast<size_t*>(calloc(b.size() + 1, sizeof(size_t)));
  auto* current = static_cast<size_t*>(calloc(b.size() + 1, sizeof(size_t)));
  if (previous == nullptr || current == nullptr) {
    free(previous);
    free(current);
    out_of_memory = true;
    return {};
  }
  size_t best = 0, best_end = 0;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : 0;
      if (current[j] > best) {
        best = current[j];
        best_end = i;
      }
    }
    std::swap(previous, current);
  }
  free(previous);
  free(current);
  return a.slice(best_end - best, best);
}

// One alternative (k, those read so far) or another (b).
Known either(const Known& k, const Known& b) noexcept {
  Known both;
  both.exact = k.exact && b.exact && k.inner == b.inner;
  size_t p = 0;
  while (p < k.prefix.size() && p < b.prefix.size() && k.prefix[p] == b.prefix[p]) ++p;
  both.prefix = k.prefix.slice(0, p);
  size_t s = 0;
  while (s < k.suffix.size() && s < b.suffix.size() &&
         k.suffix[k.suffix.size() - 1 - s] == b.suffix[b.suffix.size() - 1 - s]) {
    ++s;
  }
  both.suffix = k.suffix.slice(k.suffix.size() - s, s);
  both.inner = both.exact ? k.inner : common_text(k.inner, b.inner);
  keep_longer(both.inner, both.prefix);
  keep_longer(both.inner, both.suffix);
  return both;
}

// The walk: a group's alternatives, each a sequence of items.
class LiteralWalk {
 public:
  explicit LiteralWalk(const ExpressionTree& tree) noexcept : tree_(tree) {}

  Known alternatives(int32_t group) noexcept {
    int32_t branch = tree_.node(group).child;
    Known k = sequence(branch);
    for (branch = tree_.node(branch).next; branch >= 0; branch = tree_.node(branch).next) {
      Known next = sequence(branch);
      k = either(k, next);
    }
    return k;
  }

 private:
  Known sequence(int32_t branch) noexcept {
    Known k = exactly(Text());
    ByteRun held;
    bool joining_texts = false;  // the last piece joined to k was an exact text
    for (int32_t i = tree_.node(branch).child; i >= 0; i = tree_.node(i).next) {
      const Node& item = tree_.node(i);
      if (item.kind == NodeKind::kRepeat) {
        // Taken as unknown text, so that nothing is joined across it.
        join_held(k, held);
        k = concatenate(k, Known{});
        joining_texts = false;
        continue;
      }
      Known atom = known_item(i);
      if (item.repetition.optional) {
        atom = Known{};
      } else if (item.repetition.repeated) {
        atom.exact = false;  // one or more times: begins, ends and contains one copy
      }
      // An exact text (a byte, or a group that matches one text only) that
      // follows one is held back with those before it and joined to the
      // sequence in one step: joining each on its own would copy the texts
      // known so far once for every piece.
      if (atom.exact && joining_texts) {
        held.push(atom.inner);
        continue;
      }
      join_held(k, held);
      k = concatenate(k, atom);
      joining_texts = atom.exact;
    }
    join_held(k, held);
    return k;
  }

  // Joins the texts held back to k and empties held: what one concatenate
  // for each text would give. Each text joined lengthens k's suffix by
  // itself, so that the suffix contains it and is never shorter: the text
  // k contains is the final suffix where that is longer than before.
  static void join_held(Known& k, ByteRun& held) noexcept {
    if (held.empty()) return;
    Text bytes = held.take();
    if (k.exact) {
      k = exactly(k.inner + bytes);
      return;
    }
    k.suffix = k.suffix + bytes;
    if (k.suffix.size() > k.inner.size()) k.inner = k.suffix;
  }

  // What one item (before its repetition) is known to match.
  Known known_item(int32_t i) noexcept {
    const Node& item = tree_.node(i);
    switch (item.kind) {
      case NodeKind::kGroup:
        return alternatives(i);
      case NodeKind::kByte: {
        char byte = static_cast<char>(item.value);
        return exactly(Text(&byte, 1));
      }
      case NodeKind::kAssertion:
        // The empty text, but not everywhere.
        return exactly(Text());
      default:  // a set or back-reference: some text, unknown
        return {};
    }
  }

  const ExpressionTree& tree_;
};

}  // namespace

char* tree_required_literal(const ExpressionTree& tree, size_t* literal_size) noexcept {
  out_of_memory = false;
  Text literal;
  if (tree.valid()) literal = LiteralWalk(tree).alternatives(ExpressionTree::kRoot).inner;
  if (out_of_memory) literal = Text();
  char* bytes = literal.release();
  *literal_size = bytes != nullptr ? literal.size() : 0;
  return bytes;
}

char* required_literal(const char* expression, size_t size, size_t* literal_size) noexcept {
  ExpressionTree tree;
  tree.read(expression, size);
  return tree_required_literal(tree, literal_size);
}
