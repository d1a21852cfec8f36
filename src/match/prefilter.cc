// The Vectorscan prefilter.
#include "match/prefilter.h"

#include <dlfcn.h>
#include <hs.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "match/pattern.h"

namespace {

using ScanFunction = hs_error_t (*)(const hs_database_t*, const char*, unsigned int, unsigned int,
                                    hs_scratch_t*, match_event_handler, void*);

// The scan in use, chosen once by choose_scan (null: none serves), and the
// processor the databases are compiled for (null: this one). A database
// holds engines made for the processor it is compiled for, and a scan for
// another processor reaches parts of them that it lacks: each scan is given
// databases for its own.
ScanFunction scan = nullptr;
const hs_platform_info_t* platform = nullptr;
bool scan_chosen = false;

hs_database_t* database = nullptr;
// The most bytes one match of the database spans (UINT_MAX: no bound).
unsigned int max_width = UINT_MAX;
hs_scratch_t* scratch = nullptr;
PrefilterState state = PrefilterState::kGaveUp;

// Any match admits the payload; returning non-zero ends the scan there. The
// context, when there is one, takes the match's end offset.
int on_match(unsigned int /*id*/, unsigned long long /*from*/, unsigned long long to,
             unsigned int /*flags*/, void* context) {
  if (context != nullptr) *static_cast<unsigned long long*>(context) = to;
  return 1;
}

// Compiles text into database and notes its widest match; false on any
// refusal.
bool compile(const char* text, unsigned int flags) {
  hs_compile_error_t* error = nullptr;
  if (hs_compile(text, flags, HS_MODE_BLOCK, platform, &database, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    database = nullptr;
    return false;
  }
  hs_expr_info_t* info = nullptr;
  max_width = UINT_MAX;
  if (hs_expression_info(text, flags, &info, &error) == HS_SUCCESS) {
    max_width = info->max_width;
    free(info);
  } else {
    hs_free_compile_error(error);
  }
  return true;
}

// Whether candidate, given databases compiled for candidate_platform, finds
// what it must in a few payloads longer than a vector register, with the
// flags the prefilter compiles with. (Vectorscan 5.4.9's AVX-512 code misses
// a lone letter after 128 bytes.) On success the pair is the one in use.
bool scans_correctly(ScanFunction candidate, const hs_platform_info_t* candidate_platform) {
  platform = candidate_platform;
  const std::string padding(150, 'x');
  const std::pair<const char*, std::string> probes[] = {
      {"=", padding + "="},
      {"Q[\\x00-\\xff]*=", "Q" + padding + "="},
  };
  bool all = true;
  for (const auto& [expression, payload] : probes) {
    if (!compile(expression, HS_FLAG_MULTILINE | HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH)) {
      return false;
    }
    bool found = hs_alloc_scratch(database, &scratch) == HS_SUCCESS &&
                 candidate(database, payload.data(), static_cast<unsigned int>(payload.size()), 0,
                           scratch, on_match, nullptr) == HS_SCAN_TERMINATED;
    release_prefilter();
    all = all && found;
  }
  if (all) scan = candidate;
  return all;
}

// Chooses the scan: the library's own, or where that misses matches on this
// processor, the AVX2 variant of a library built for several x86 processors
// with databases compiled for AVX2, if the processor has AVX2 and the pair
// passes the same probes.
void choose_scan() {
  if (scan_chosen) return;
  scan_chosen = true;
  if (scans_correctly(hs_scan, nullptr)) return;
#if defined(__x86_64__)
  static const hs_platform_info_t avx2_platform = {HS_TUNE_FAMILY_GENERIC, HS_CPU_FEATURES_AVX2, 0,
                                                   0};
  if (__builtin_cpu_supports("avx2")) {
    auto avx2 = reinterpret_cast<ScanFunction>(dlsym(RTLD_DEFAULT, "avx2_hs_scan"));
    if (avx2 != nullptr && scans_correctly(avx2, &avx2_platform)) return;
  }
#endif
  platform = nullptr;
}

// Compiles the translation of the expression, with its anchors and
// assertions or without; false when there is none or the compiler refuses
// it. A translation that matches every payload is not compiled.
bool compile_translation(const char* expression, size_t size, bool dot_spans_lines, bool fold_case,
                         bool keep_assertions, bool* everything) {
  char* text = prefilter_expression(expression, size, dot_spans_lines, keep_assertions, everything);
  if (text == nullptr || *everything) {
    free(text);
    return false;
  }
  // Anchors match next to newlines as the GNU search's do; an expression
  // that can match the empty text only with an anchor or assertion on the
  // way (as in "^$") is allowed to.
  unsigned int flags = HS_FLAG_MULTILINE | HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH;
  if (fold_case) flags |= HS_FLAG_CASELESS;
  // What the compiler refuses to match exactly it may still approximate from
  // above in its prefilter mode, which is all that is needed here. The
  // approximation's match offsets say nothing of where the expression's
  // matches start.
  bool compiled = compile(text, flags);
  if (!compiled && compile(text, flags | HS_FLAG_PREFILTER)) {
    compiled = true;
    max_width = UINT_MAX;
  }
  free(text);
  return compiled;
}

PrefilterState compile_prefilter(const char* expression, size_t size, bool dot_spans_lines,
                                 bool fold_case) {
  // Without an operator, escape or class the expression is the string that
  // the search for its required literal already looks for; a scan would
  // only repeat that search.
  bool plain = size != 0;
  for (size_t i = 0; i < size && plain; ++i) {
    plain = strchr("\\[]().*+?|^$", expression[i]) == nullptr;
  }
  if (plain) return PrefilterState::kLiteral;
  if (getenv("PAVEX_TEST_UNSUPPORTED_PLATFORM") != nullptr || hs_valid_platform() != HS_SUCCESS) {
    return PrefilterState::kGaveUp;
  }
  choose_scan();
  if (scan == nullptr) return PrefilterState::kGaveUp;
  bool everything = false;
  if (!compile_translation(expression, size, dot_spans_lines, fold_case, true, &everything)) {
    if (everything) return PrefilterState::kEverything;
    // The compiler refuses some places of anchors (such as "a$b", which
    // cannot match); without them the translation only matches more.
    if (!compile_translation(expression, size, dot_spans_lines, fold_case, false, &everything)) {
      return PrefilterState::kGaveUp;
    }
  }
  if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) {
    release_prefilter();
    return PrefilterState::kGaveUp;
  }
  return PrefilterState::kScanning;
}

}  // namespace

PrefilterState prepare_prefilter(const char* expression, size_t size, bool dot_spans_lines,
                                 bool fold_case) {
  release_prefilter();
  state = compile_prefilter(expression, size, dot_spans_lines, fold_case);
  return state;
}

PrefilterState prefilter_state() {
  return state;
}

void release_prefilter() {
  state = PrefilterState::kGaveUp;
  hs_free_scratch(scratch);
  scratch = nullptr;
  hs_free_database(database);
  database = nullptr;
}

bool prefilter_admits(const uint8_t* payload, size_t length, size_t* match_from) {
  *match_from = 0;
  if (database == nullptr) return true;
  // Beyond what one scan takes, or on any error of the scan, the payload
  // goes to the search.
  if (length > UINT32_MAX) return true;
  unsigned long long end = 0;
  hs_error_t status = scan(database, reinterpret_cast<const char*>(payload),
                           static_cast<unsigned int>(length), 0, scratch, on_match, &end);
  if (status == HS_SUCCESS) return false;
  // Matches are reported by their end, the earliest first, and every match
  // of the expression is one of the translation's: none ends before this
  // one, and none spans more than the widest.
  if (status == HS_SCAN_TERMINATED && max_width != UINT_MAX && end > max_width) {
    *match_from = end - max_width;
  }
  return true;
}
