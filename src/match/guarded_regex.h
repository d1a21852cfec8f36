// The GNU regex compile and search, guarded so that the user's expression
// (or a payload chosen by a sender) cannot kill the run or hold it:
//
// - Bounds checked on the text before the library sees it: at most
//   kMaxNesting nested groups (the library's parser recurses on each),
//   kMaxOperatorRun repetition operators in a row (each '+' copies what it
//   repeats, so a run of n costs 2^n) and kMaxOptionalRun optional items in a
//   row (their closure costs the square of their number, and recurses on
//   each).
// - Every expression is compiled on a thread of its own, with at most
//   kCompileMemory more bytes of address space and kCompileSeconds of
//   processor time, while the run waits for it and for a terminating signal:
//   no reading of the text foretells every costly compile (36 characters of
//   nested word boundaries take the library most of a minute).
// - The search runs on the main stack with its limit known: should it run
//   out of stack (a back-reference search recurses once for each step of its
//   way), the fault is caught on a stack of its own and the search fails as
//   when it runs out of memory. The buffer is dead from then on: the search
//   left by the jump still holds the library's lock in it, and a second
//   search would wait for that lock for ever. Every later search of it fails
//   at once in the same way, until it is compiled anew; the caller ends the
//   run.
#pragma once

#include <regex.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>

inline constexpr int kMaxNesting = 1000;
inline constexpr int kMaxOperatorRun = 12;
inline constexpr int kMaxOptionalRun = 2000;
inline constexpr size_t kCompileMemory = size_t{1} << 30;
inline constexpr int kCompileSeconds = 3;

// Limits the process's address space to what it is now and added bytes,
// keeping the limit found in saved. False (and nothing changed) when the
// present size is unknown (no /proc), the limit is lower already, or the
// build runs under a sanitizer whose shadow memory takes terabytes of
// address space.
bool bound_address_space(size_t added, rlimit* saved);

// The position after the closing ']' of a bracket expression whose list
// starts at text[p] (after its '['), as the library reads it: a ']' first in
// the list (after an optional '^') is a member, "[:", "[." and "[=" open a
// name that ends at ":]", ".]" or "=]", and a backslash is an ordinary
// member. 0 when it has no closing bracket.
size_t bracket_end(const char* text, size_t size, size_t p) noexcept;

// Why the expression (size bytes) is refused before it is compiled: a
// message naming the bound it passes, or null when it passes none.
const char* expression_out_of_bounds(const char* text, size_t size);

// Compiles the expression into buffer (whose translate table is set) as
// re_compile_pattern does, under the syntax bits in force, and returns what
// that returns: null or the library's error message, or a message naming
// the compile bound that was passed. A terminating signal during the
// compile ends the run at once. Start-up only.
const char* compile_guarded(const char* text, size_t size, re_pattern_buffer* buffer);

// Prepares the search's guard (a signal stack and the handler of the fault).
// Start-up only; returns false, with errno set, when that cannot be done.
bool prepare_search_guard();

// re_search over the whole of text from start, as match_regex calls it,
// returning -2 with errno ENOMEM also when the search runs out of stack, and
// for every search of that buffer after (see above). Allocates nothing of
// its own.
regoff_t search_guarded(re_pattern_buffer* buffer, const char* text, int32_t length, int32_t start);
