// Byte strings placed against pages without access.
#include "guarded_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testing_support {

// The data size is rounded up to whole pages, e.g. 8192 on 4096-byte pages, and is mapped with one
// extra page on each side. Those outer pages are then made inaccessible.
GuardedArena::GuardedArena() {
  auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t data = (kCapacity + page - 1) / page * page;
  void* base =
      mmap(nullptr, data + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) abort();
  begin_ = static_cast<uint8_t*>(base) + page;
  end_ = begin_ + data;
  if (mprotect(base, page, PROT_NONE) != 0 || mprotect(end_, page, PROT_NONE) != 0) abort();
}

const uint8_t* GuardedArena::place(const uint8_t* bytes, size_t n) {
  if (n > kCapacity) abort();
  // The last byte sits just before the rear guard. For n of 0 the pointer is the guard itself and
  // nothing is copied.
  uint8_t* at = end_ - n;
  if (n != 0) memcpy(at, bytes, n);
  return at;
}

const uint8_t* GuardedArena::place_after_guard(const uint8_t* bytes, size_t n) {
  if (n > kCapacity) abort();
  if (n != 0) memcpy(begin_, bytes, n);
  return begin_;
}

GuardedArena& guarded_arena() {
  static GuardedArena instance;
  return instance;
}

}  // namespace testing_support
