// The prefilter: Hyperscan on x86-64, Vectorscan elsewhere (both build as
// the library libhs, with one interface).
#include "match/prefilter.h"

#include <fcntl.h>
#include <hs.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "match/engine_expression.h"
#include "match/guarded_regex.h"
#include "run/finish.h"

namespace {

hs_database_t* database = nullptr;
// The most bytes one match of the database spans (UINT_MAX: no bound).
unsigned int max_width = UINT_MAX;
hs_scratch_t* scratch = nullptr;
PrefilterState state = PrefilterState::kGaveUp;
// The processor time the engine's compile may take (see limit_engine_compile).
double compile_seconds = kEngineCompileSeconds;
bool compile_here = false;  // see compile_engine_in_process

// The engine's self-test, run once for each set of flags (with and without
// case folding): 0 not yet run, 1 passed, 2 failed.
int engine_verdict[2] = {};

// Any match admits the payload; returning non-zero ends the scan there. The
// context, when there is one, takes the match's end offset.
int on_match(unsigned int /*id*/, unsigned long long /*from*/, unsigned long long to,
             unsigned int /*flags*/, void* context) {
  if (context != nullptr) *static_cast<unsigned long long*>(context) = to;
  return 1;
}

// The flags every translation is compiled with. Anchors match next to
// newlines as the GNU search's do; an expression that can match the empty
// text only with an anchor or assertion on the way (as in "^$") is allowed
// to.
unsigned int compile_flags(bool fold_case) {
  unsigned int flags = HS_FLAG_MULTILINE | HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH;
  if (fold_case) flags |= HS_FLAG_CASELESS;
  return flags;
}

// The widest match costs the library's analysis time that grows with the
// cube of the optional items (400 of them, a fifth of a second; 2,000, half
// a minute), while the compile itself stays fast: beyond this many, the
// width is left unknown, and the search starts at the payload's start.
constexpr int kMostOptionalForWidth = 100;

// The operators '*' and '?' of a translation (where every other '*' and '?'
// is written in hexadecimal), but the '?' of its non-capturing groups.
int optional_operators(const char* text) {
  int count = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    count += (*p == '*' || *p == '?') && !(*p == '?' && p != text && p[-1] == '(');
  }
  return count;
}

// Compiles text into database and notes its widest match; false on any
// refusal.
bool compile(const char* text, unsigned int flags) {
  hs_compile_error_t* error = nullptr;
  if (hs_compile(text, flags, HS_MODE_BLOCK, nullptr, &database, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    database = nullptr;
    return false;
  }
  hs_expr_info_t* info = nullptr;
  max_width = UINT_MAX;
  if (optional_operators(text) <= kMostOptionalForWidth &&
      hs_expression_info(text, flags, &info, &error) == HS_SUCCESS) {
    max_width = info->max_width;
    free(info);
  } else {
    hs_free_compile_error(error);
  }
  return true;
}

// The engine's self-test: translations of the shapes that scanning engines
// have been seen to miss on some processors (a lone byte near a vector
// register's tail, a repeated class between two bytes, ".*" before an escaped
// byte and white space, a pair of classes, anchors at the end and after a
// final newline), each placed at offsets on and around the vector widths
// with short tails and none. A database is compiled for each, as the run's
// own would be, so that each shape reaches the engine the compiler picks for
// it. About half a millisecond a shape, once a run, and only when an
// expression is to be scanned.
struct Shape {
  const char* expression;  // in the engine's syntax, as the translation writes it
  const char* match;       // a text it matches
  bool at_end;             // the match must end the payload
};
constexpr Shape kShapes[] = {
    {"\\x3d", "=", false},
    {"a[\\x30-\\x39]*b", "ab", false},
    {"curl[\\x00-\\xff]*\\x7c[\\x09-\\x0d\\x20]*python", "curl /|  python", false},
    {"[\\x61-\\x62][\\x63-\\x64]x", "bcx", false},
    {"[\\x30-\\x39]$", "7", true},
    {"^[\\x30-\\x39]", "\n5", true},
    {"(?:^|\\z)$", "\n", true},
};
// The filler bytes before a match, and the tail lengths after it.
constexpr int kLeads[] = {0, 1, 14, 15, 16, 17, 30, 31, 32, 33, 62, 63, 64, 65, 127, 128, 129};
constexpr int kTails[] = {0, 1, 15, 16, 17};

bool shape_found(const Shape& shape, unsigned int flags) {
  hs_database_t* shape_database = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile(shape.expression, flags, HS_MODE_BLOCK, nullptr, &shape_database, &error) !=
      HS_SUCCESS) {
    hs_free_compile_error(error);
    return false;
  }
  hs_scratch_t* shape_scratch = nullptr;
  bool all = hs_alloc_scratch(shape_database, &shape_scratch) == HS_SUCCESS;
  std::string payload;
  for (int lead : kLeads) {
    for (int tail : kTails) {
      if (!all || (shape.at_end && tail != 0)) continue;
      payload.assign(static_cast<size_t>(lead), ' ');
      payload += shape.match;
      payload.append(static_cast<size_t>(tail), ' ');
      all = hs_scan(shape_database, payload.data(), static_cast<unsigned int>(payload.size()), 0,
                    shape_scratch, on_match, nullptr) == HS_SCAN_TERMINATED;
    }
  }
  hs_free_scratch(shape_scratch);
  hs_free_database(shape_database);
  return all;
}

// Whether the engine finds every placement of every shape, with the flags
// of this run.
bool engine_passes(bool fold_case) {
  int& verdict = engine_verdict[fold_case ? 1 : 0];
  if (verdict == 0) {
    bool all = true;
    for (const Shape& shape : kShapes) all = all && shape_found(shape, compile_flags(fold_case));
    verdict = all ? 1 : 2;
  }
  return verdict == 1;
}

// Compiles the translation text (null: none) into database; false when
// there is none or the compiler refuses it.
bool compile_translation(const char* text, unsigned int flags) {
  if (text == nullptr) return false;
  // What the compiler refuses to match exactly it may still approximate from
  // above in its prefilter mode, which is all that is needed here. The
  // approximation's match offsets say nothing of where the expression's
  // matches start.
  if (compile(text, flags)) return true;
  if (!compile(text, flags | HS_FLAG_PREFILTER)) return false;
  max_width = UINT_MAX;
  return true;
}

// ---- The engine's compile, in a process of its own.
//
// The library's compile has no bound of its own (700 alternatives of a word
// and a class take it seconds, a run of 1,500 optional items most of a
// minute) and cannot be stopped once begun. It runs in a child process,
// bounded in processor time and memory and killed whenever the run stops
// waiting for it, which leaves nothing behind: no thread that goes on
// working or allocating, nothing to hold the process's exit. The database
// comes back serialized through a pipe.

// What the child writes before the serialized database.
struct CompiledHeader {
  unsigned int max_width;
  size_t size;
};

bool write_all(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size != 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Ends the child with status. The child leaves as _exit would, but without
// the work that a sanitizer's runtime adds to _exit: ThreadSanitizer's
// writes out the stdio buffers copied from the parent (its banners would be
// printed twice) and reports the parent's threads, which this process only
// has a copy of the record of, as leaked.
[[noreturn]] void leave_child(int status) {
  syscall(SYS_exit_group, status);
  _exit(status);
}

// The child: compiles the first translation that the compiler takes and
// writes the result to fd. Never returns.
[[noreturn]] void compile_in_child(pid_t parent, int fd, const char* const texts[2],
                                   unsigned int flags) {
  // Signals are for the run: the parent kills the child when it ends, and
  // so does the kernel should the parent die first.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) leave_child(1);
  rlimit cpu = {static_cast<rlim_t>(std::ceil(compile_seconds)) + 1,
                static_cast<rlim_t>(std::ceil(compile_seconds)) + 2};
  setrlimit(RLIMIT_CPU, &cpu);
  rlimit found = {};
  bound_address_space(kEngineCompileMemory, &found);
  fcntl(fd, F_SETFL, 0);  // the writes wait for the parent's reads
  bool compiled = compile_translation(texts[0], flags) || compile_translation(texts[1], flags);
  char* bytes = nullptr;
  CompiledHeader header = {max_width, 0};
  if (!compiled || hs_serialize_database(database, &bytes, &header.size) != HS_SUCCESS)
    leave_child(1);
  bool written = write_all(fd, &header, sizeof header) && write_all(fd, bytes, header.size);
  leave_child(written ? 0 : 1);
}

// Reads what the child wrote from fd (non-blocking) into received; false at
// the end of it.
bool take_from_child(int fd, std::string* received) {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      received->append(chunk, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

double seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Compiles the first of the two translation texts (null: none) that the
// compiler takes into database, in a child process, waiting for it at most
// compile_seconds of its processor time. False when neither compiles or the
// bound is passed. A terminating signal ends the run at once.
bool compile_bounded(const char* const texts[2], unsigned int flags) {
  if (compile_here)
    return compile_translation(texts[0], flags) || compile_translation(texts[1], flags);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // The terminating signals reach the run only in the wait below.
  sigset_t all, waiting;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &waiting);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    compile_in_child(parent, pipe_fds[1], texts, flags);
  }
  close(pipe_fds[1]);
  std::string received;
  bool ended = child < 0;
  clockid_t clock = CLOCK_MONOTONIC;
  if (child > 0 && clock_getcpuclockid(child, &clock) != 0) clock = CLOCK_MONOTONIC;
  timespec begun = {};
  clock_gettime(clock, &begun);
  bool in_time = true;
  while (!ended && pending_signal == 0) {
    pollfd from_child = {pipe_fds[0], POLLIN, 0};
    const timespec tick = {0, 20'000'000};
    ppoll(&from_child, 1, &tick, &waiting);
    ended = !take_from_child(pipe_fds[0], &received);
    timespec now = {};
    // The child's clock is gone once it has been reaped; until then it counts.
    if (!ended && clock_gettime(clock, &now) == 0 &&
        seconds(now) - seconds(begun) > compile_seconds) {
      in_time = false;
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &waiting, nullptr);
  close(pipe_fds[0]);
  int status = 0;
  if (child > 0) {
    if (!ended || pending_signal != 0) kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  finish_if_signalled();
  if (child < 0 || !in_time || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  CompiledHeader header = {};
  if (received.size() < sizeof header) return false;
  memcpy(&header, received.data(), sizeof header);
  if (received.size() - sizeof header != header.size) return false;
  if (hs_deserialize_database(received.data() + sizeof header, header.size, &database) !=
      HS_SUCCESS) {
    database = nullptr;
    return false;
  }
  max_width = header.max_width;
  return true;
}

PrefilterState compile_prefilter(const char* expression, size_t size, const ExpressionTree& tree,
                                 bool dot_spans_lines, bool fold_case) {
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
  // An engine that misses a match on this processor would hide it: the
  // search then goes on without the prefilter.
  if (!engine_passes(fold_case)) return PrefilterState::kGaveUp;
  // The translation with its anchors and assertions, and one without them:
  // the compiler refuses some places of anchors (such as "a$b", which
  // cannot match), and without them the translation only matches more. A
  // translation that matches every payload is not compiled.
  bool everything = false;
  char* texts[2] = {tree_engine_expression(tree, dot_spans_lines, true, &everything), nullptr};
  if (everything) {
    free(texts[0]);
    return PrefilterState::kEverything;
  }
  texts[1] = tree_engine_expression(tree, dot_spans_lines, false, &everything);
  if (everything) {
    free(texts[1]);
    texts[1] = nullptr;
  }
  bool compiled = (texts[0] != nullptr || texts[1] != nullptr) &&
                  compile_bounded(texts, compile_flags(fold_case));
  free(texts[0]);
  free(texts[1]);
  if (!compiled) return PrefilterState::kGaveUp;
  if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) {
    release_prefilter();
    return PrefilterState::kGaveUp;
  }
  return PrefilterState::kScanning;
}

}  // namespace

PrefilterState prepare_prefilter(const char* expression, size_t size, const ExpressionTree& tree,
                                 bool dot_spans_lines, bool fold_case) {
  release_prefilter();
  state = compile_prefilter(expression, size, tree, dot_spans_lines, fold_case);
  return state;
}

PrefilterState prepare_prefilter(const char* expression, size_t size, bool dot_spans_lines,
                                 bool fold_case) {
  ExpressionTree tree;
  tree.read(expression, size);
  return prepare_prefilter(expression, size, tree, dot_spans_lines, fold_case);
}

void compile_engine_in_process(bool in_process) {
  compile_here = in_process;
}

void limit_engine_compile(double seconds) {
  compile_seconds = seconds;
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
  hs_error_t status = hs_scan(database, reinterpret_cast<const char*>(payload),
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
