// The first stage of every regular-expression search: the expression
// translated for the scanning engine (Hyperscan on x86-64, Vectorscan
// elsewhere), compiled into one database at start-up and run over each
// payload. A payload that it rejects cannot match; one that it admits is
// decided by the GNU regex search as before. Whenever the engine cannot
// serve (an expression the translation or the compiler gives up on, a
// processor it does not support, a self-test it fails on this processor, no
// memory for its scratch space, a compile that passes its bound of time or
// memory) every payload is admitted, which changes no result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "match/expression_tree.h"

// What prepare_prefilter arranged.
enum class PrefilterState {
  kScanning,    // payloads are scanned
  kEverything,  // the expression matches every payload: nothing to scan
  kLiteral,     // the expression is a plain string, which the byte search finds alone
  kGaveUp,      // every payload is admitted unscanned
};

// The bounds of the engine's compile: processor seconds (by default; see
// limit_engine_compile) and bytes of memory. Past either, the engine is not
// used and the GNU search serves alone.
inline constexpr double kEngineCompileSeconds = 1.0;
inline constexpr size_t kEngineCompileMemory = size_t{1} << 30;

// Compiles the expression (size bytes, as passed to the GNU regex compiler:
// lowered under -i, wrapped under -w) and allocates the scratch space,
// releasing those of an earlier call. `.` matches a newline when
// dot_spans_lines; fold_case matches ASCII letters case-blind. Start-up only.
// With the environment variable PAVEX_TEST_UNSUPPORTED_PLATFORM set, the
// processor counts as unsupported (for tests of that fallback).
PrefilterState prepare_prefilter(const char* expression, size_t size, bool dot_spans_lines,
                                 bool fold_case);

// The same, with the expression already read into tree.
PrefilterState prepare_prefilter(const char* expression, size_t size, const ExpressionTree& tree,
                                 bool dot_spans_lines, bool fold_case);

// Sets the processor seconds that the engine's compile may take from the
// next prepare_prefilter on. The compile runs in a process of its own and is
// killed when it passes them or a terminating signal comes (which ends the
// run at once).
void limit_engine_compile(double seconds);

// For the tests and fuzz targets that compile thousands of expressions one
// after another, where a process for each would take most of their time:
// with in_process, the engine's compile runs in the calling thread, as it
// would in the child but with no bound. Never in a run.
void compile_engine_in_process(bool in_process);

// What the last prepare_prefilter arranged.
PrefilterState prefilter_state();

// Releases the database and scratch space; every payload is admitted after.
void release_prefilter();

// Returns false only when the length bytes at payload cannot match the
// expression. When it returns true, no match of the expression is expected
// to start before offset *match_from (0 when nothing is known); a search
// from there that finds none must still search the rest. Allocates nothing.
bool prefilter_admits(const uint8_t* payload, size_t length, size_t* match_from);
