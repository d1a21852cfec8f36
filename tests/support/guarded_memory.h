// Room for byte strings placed right against a page without access, so that
// a read past their end, or before their start, ends the test with a fault
// with or without a sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testing_support {

// A guard page, data pages, a guard page. One region serves every test of a
// binary: mapping a region per string would make tests over many strings
// slow. Each placement overwrites the one before.
class GuardedArena {
 public:
  static constexpr size_t kCapacity = 8192;

  GuardedArena();
  GuardedArena(const GuardedArena&) = delete;
  GuardedArena& operator=(const GuardedArena&) = delete;

  // Copies the n bytes so that they end right before the guard page behind.
  const uint8_t* place(const uint8_t* bytes, size_t n);
  // Copies the n bytes so that they begin right after the guard page in
  // front.
  const uint8_t* place_after_guard(const uint8_t* bytes, size_t n);

 private:
  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
};

// The arena of this test binary.
GuardedArena& guarded_arena();

}  // namespace testing_support
