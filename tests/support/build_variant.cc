// The little that differs between the test programs of the normal build and
// of the sanitizer builds, which share every other compiled test file.
#include "process.h"

namespace testing_support {

const char* pavex_binary() {
  return PAVEX_BINARY;
}

bool sanitized_build() {
#if defined(PAVEX_SANITIZED)
  return true;
#else
  return false;
#endif
}

const char* zlib_gzip_binary() {
#if defined(PAVEX_ZLIB_BINARY)
  return PAVEX_ZLIB_BINARY;
#else
  return nullptr;
#endif
}

}  // namespace testing_support
