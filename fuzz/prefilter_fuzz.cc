// libFuzzer target for the prefilter: no payload that the GNU
// search matches may be rejected, and match_regex gives the search's answer.
//
// An input is one settings byte (bit 0 -i, bit 1 -w, bit 2 -M), then the
// expression up to the first NUL byte, then the payload (the rest, NUL
// bytes and all). Expressions that the GNU compiler refuses, long ones
// (whose back-references could make the search take exponential time), and
// ones with many `+` operators are skipped: glibc's compiler copies the
// operand of each `+`, so n of them in a run or nested cost 2^n nodes
// (22 take 3 GB and 16 s in re_compile_pattern alone).
//
// Build and run:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DPAVEX_FUZZ=ON -DPAVEX_BUILD_TESTS=OFF
//   cmake --build build-fuzz --target pavex_prefilter_fuzz
//   mkdir -p build-fuzz/prefilter-corpus
//   build-fuzz/pavex_prefilter_fuzz -runs=1000000 -max_len=512 build-fuzz/prefilter-corpus
#include <regex.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compiled_text.h"
#include "match/guarded_regex.h"
#include "match/matchers.h"
#include "match/pattern.h"
#include "match/prefilter.h"
#include "run/run_settings.h"
#include "run_guard.h"

using namespace testing_support;

namespace {

constexpr size_t kMaxExpression = 48;
constexpr ptrdiff_t kMaxPlusOperators = 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool fold = (data[0] & 1) != 0, word = (data[0] & 2) != 0, dot = (data[0] & 4) == 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const char* end = static_cast<const char*>(memchr(text, '\0', size - 1));
  if (end == nullptr || end - text > static_cast<ptrdiff_t>(kMaxExpression)) return 0;
  std::string expression(text, end);
  if (std::count(expression.begin(), expression.end(), '+') > kMaxPlusOperators) return 0;
  std::string payload(end + 1, reinterpret_cast<const char*>(data) + size);
  // pavex refuses expressions past its bounds at start-up, ending the run.
  std::string compiled = compiled_text(expression, fold, word);
  if (expression_out_of_bounds(compiled.data(), compiled.size()) != nullptr) return 0;
  if (!gnu_compiles(compiled, dot)) return 0;

  ReferenceSearch reference(compiled, fold, dot);
  // A process for each compile would take most of the fuzzer's time.
  compile_engine_in_process(true);
  RunGuard guard;
  prepare_run_pattern(expression, fold, word, dot);
  auto length = static_cast<int32_t>(payload.size());
  int plain = reference.search(payload);
  if (plain == -2) return 0;  // the search ran out of memory: nothing to compare
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  size_t from = 0;
  if (plain >= 0 && !prefilter_admits(bytes, payload.size(), &from)) {
    fprintf(stderr, "rejected a match: expression '%s' (-i %d -w %d -M %d)\n", expression.c_str(),
            fold, word, !dot);
    abort();
  }
  if (match_regex(bytes, length) != (plain >= 0 ? 1 : 0)) abort();
  return 0;
}
