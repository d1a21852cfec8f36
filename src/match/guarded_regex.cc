// The guarded GNU regex compile and search.
#include "match/guarded_regex.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "run/finish.h"

namespace {

// ---- The bounds on the text.

// What one reading of the expression finds: its deepest nesting of groups
// and its longest runs of repetition operators and of optional items.
struct Shape {
  int nesting = 0;
  int operator_run = 0;
  int optional_run = 0;
};

// One level of groups of the reading.
struct Level {
  int optional_run = 0;     // optional items in a row just before the position
  bool after_item = false;  // a repetition operator here repeats an item
};

bool is_repeat(char c) {
  return c == '*' || c == '+' || c == '?';
}

Shape read_shape(const char* text, size_t size) {
  Shape shape;
  std::vector<Level> levels(1);
  size_t p = 0;
  while (p < size) {
    Level& level = levels.back();
    char c = text[p];
    if (is_repeat(c)) {
      // A run of operators; any '*' or '?' makes the item optional.
      int run = 0;
      bool optional = false;
      for (; p < size && is_repeat(text[p]); ++p, ++run) optional = optional || text[p] != '+';
      if (run > shape.operator_run) shape.operator_run = run;
      if (optional && level.after_item) {
        ++level.optional_run;
        if (level.optional_run > shape.optional_run) shape.optional_run = level.optional_run;
      }
      level.after_item = false;
      continue;
    }
    // An item that no repetition follows ends the run of optional ones.
    if (level.after_item) level.optional_run = 0;
    if (c == '(') {
      levels.emplace_back();
      if (static_cast<int>(levels.size()) - 1 > shape.nesting) {
        shape.nesting = static_cast<int>(levels.size()) - 1;
      }
      ++p;
      continue;
    }
    if (c == ')' && levels.size() > 1) {
      levels.pop_back();
      ++p;
    } else if (c == '|') {
      level.optional_run = 0;
      level.after_item = false;
      ++p;
      continue;
    } else if (c == '[') {
      size_t end = bracket_end(text, size, p + 1);
      p = end != 0 ? end : size;
    } else if (c == '\\' && p + 1 < size) {
      p += 2;
    } else {
      ++p;
    }
    levels.back().after_item = true;
  }
  return shape;
}

char refusal[128];

// ---- The compile on a thread of its own.

// The compile handed to the thread. It outlives a thread given up on: the
// run then ends while the thread still works.
struct CompileJob {
  const char* text = nullptr;
  size_t size = 0;
  re_pattern_buffer buffer = {};
  const char* error = nullptr;
  int done_fd = -1;
  std::atomic<bool> done{false};
};
CompileJob job;

void* run_compile_job(void* /*unused*/) {
  job.error = re_compile_pattern(job.text, job.size, &job.buffer);
  job.done.store(true);
  uint64_t one = 1;
  ssize_t written = write(job.done_fd, &one, sizeof one);
  (void)written;  // the waiting side also polls the flag
  return nullptr;
}

constexpr size_t kCompileStack = size_t{64} << 20;

// Whether the build runs under AddressSanitizer or ThreadSanitizer, whose
// shadow memory takes terabytes of address space: no address-space bound
// can be set there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif
#else
constexpr bool kShadowMemory = false;
#endif

double seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const char* compile_on_thread(const char* text, size_t size, re_pattern_buffer* buffer) {
  job.text = text;
  job.size = size;
  job.buffer = *buffer;  // its translate table
  job.error = nullptr;
  job.done.store(false);
  job.done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (job.done_fd < 0) return re_compile_pattern(text, size, buffer);
  // The thread takes no signal: the terminating signals reach this thread,
  // which waits with them blocked but in ppoll.
  sigset_t all, waiting;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &waiting);
  rlimit saved_memory = {};
  bool bounded = bound_address_space(kCompileStack + kCompileMemory, &saved_memory);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kCompileStack);
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, run_compile_job, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  clockid_t clock = CLOCK_MONOTONIC;
  if (started && pthread_getcpuclockid(thread, &clock) != 0) clock = CLOCK_MONOTONIC;
  timespec begun = {};
  clock_gettime(clock, &begun);
  const char* given_up = nullptr;
  while (started && !job.done.load()) {
    timespec now = {};
    clock_gettime(clock, &now);
    if (pending_signal != 0 || seconds(now) - seconds(begun) > kCompileSeconds) {
      snprintf(refusal, sizeof refusal, "compile takes more than %d seconds", kCompileSeconds);
      given_up = refusal;
      break;
    }
    pollfd done = {job.done_fd, POLLIN, 0};
    const timespec tick = {0, 50'000'000};
    ppoll(&done, 1, &tick, &waiting);
  }
  if (bounded) setrlimit(RLIMIT_AS, &saved_memory);
  pthread_sigmask(SIG_SETMASK, &waiting, nullptr);
  if (!started) {
    close(job.done_fd);
    return re_compile_pattern(text, size, buffer);
  }
  if (given_up != nullptr) {
    // The thread still reads the translate table: the run ends without
    // releasing it.
    buffer->translate = nullptr;
    finish_if_signalled();
    return given_up;
  }
  pthread_join(thread, nullptr);
  close(job.done_fd);
  *buffer = job.buffer;
  if (bounded && job.error != nullptr && strcmp(job.error, "Memory exhausted") == 0) {
    snprintf(refusal, sizeof refusal, "compile needs more than %zu MiB of memory",
             kCompileMemory >> 20);
    return refusal;
  }
  return job.error;
}

// ---- The search's guard.

sigjmp_buf search_exit;
volatile sig_atomic_t searching = 0;
// The buffer whose search was left by the jump: the library's lock in it is
// still held, so any later search of it would wait for ever.
const re_pattern_buffer* dead_buffer = nullptr;
// A fault at an address from stack_floor up to stack_top, during a search,
// is the search running out of stack.
volatile uintptr_t stack_top = 0;
uintptr_t stack_reach = 0;

// The handler of SIGSEGV before the guard's (a sanitizer's or a fuzzer's,
// or none), for the faults that are not the search's.
struct sigaction earlier_action = {};

// On a stack of its own: only async-signal-safe work, and the jump out of a
// search that ran out of stack, which the main flow then ends the run for.
// Any other fault goes to the earlier handler, or takes the default action
// (the faulting instruction faults again on return) as without the guard.
void on_fault(int signo, siginfo_t* info, void* context) {
  auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (searching != 0 && address <= stack_top && stack_top - address <= stack_reach) {
    searching = 0;
    siglongjmp(search_exit, 1);
  }
  if ((earlier_action.sa_flags & SA_SIGINFO) != 0 && earlier_action.sa_sigaction != nullptr) {
    earlier_action.sa_sigaction(signo, info, context);
    return;
  }
  if (earlier_action.sa_handler != SIG_DFL && earlier_action.sa_handler != SIG_IGN &&
      earlier_action.sa_handler != nullptr) {
    earlier_action.sa_handler(signo);
    return;
  }
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGSEGV, &fallback, nullptr);
}

alignas(16) char fault_stack[64 * 1024];

}  // namespace

bool bound_address_space(size_t added, rlimit* saved) {
  if (kShadowMemory || getrlimit(RLIMIT_AS, saved) != 0) return false;
  FILE* statm = fopen("/proc/self/statm", "re");
  if (statm == nullptr) return false;
  unsigned long pages = 0;
  bool read = fscanf(statm, "%lu", &pages) == 1;
  fclose(statm);
  if (!read) return false;
  rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + added;
  if (saved->rlim_cur != RLIM_INFINITY && saved->rlim_cur < limit) return false;
  rlimit bounded = {limit, saved->rlim_max};
  return setrlimit(RLIMIT_AS, &bounded) == 0;
}

size_t bracket_end(const char* text, size_t size, size_t p) noexcept {
  if (p < size && text[p] == '^') ++p;
  if (p < size && text[p] == ']') ++p;
  while (p < size) {
    char c = text[p];
    if (c == ']') return p + 1;
    if (c == '[' && p + 1 < size && strchr(":.=", text[p + 1]) != nullptr) {
      char delimiter = text[p + 1];
      size_t close = p + 2;
      while (close + 1 < size && !(text[close] == delimiter && text[close + 1] == ']')) ++close;
      if (close + 1 >= size) return 0;
      p = close + 2;
      continue;
    }
    ++p;
  }
  return 0;
}

const char* expression_out_of_bounds(const char* text, size_t size) {
  Shape shape = read_shape(text, size);
  if (shape.nesting > kMaxNesting) {
    snprintf(refusal, sizeof refusal, "more than %d nested groups", kMaxNesting);
  } else if (shape.operator_run > kMaxOperatorRun) {
    snprintf(refusal, sizeof refusal, "more than %d repetition operators in a row",
             kMaxOperatorRun);
  } else if (shape.optional_run > kMaxOptionalRun) {
    snprintf(refusal, sizeof refusal, "more than %d optional items in a row", kMaxOptionalRun);
  } else {
    return nullptr;
  }
  return refusal;
}

const char* compile_guarded(const char* text, size_t size, re_pattern_buffer* buffer) {
  // What is compiled anew has a lock of its own.
  if (buffer == dead_buffer) dead_buffer = nullptr;
  return compile_on_thread(text, size, buffer);
}

bool prepare_search_guard() {
  // A signal stack set up already (by a sanitizer) serves as well.
  stack_t fault = {};
  if (sigaltstack(nullptr, &fault) != 0) return false;
  if ((fault.ss_flags & SS_DISABLE) != 0 || fault.ss_size < sizeof fault_stack) {
    fault = {};
    fault.ss_sp = fault_stack;
    fault.ss_size = sizeof fault_stack;
    if (sigaltstack(&fault, nullptr) != 0) return false;
  }
  rlimit limit = {};
  constexpr uintptr_t kMargin = uintptr_t{16} << 20;  // beyond the stack's guard gap
  constexpr uintptr_t kMostStack = uintptr_t{4} << 30;
  uintptr_t reach = kMostStack;
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < kMostStack) {
    reach = limit.rlim_cur;
  }
  stack_reach = reach + kMargin;
  struct sigaction action = {};
  action.sa_sigaction = on_fault;
  sigemptyset(&action.sa_mask);
  // The handler may leave by a jump: SIGSEGV stays unblocked all along.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  struct sigaction current = {};
  if (sigaction(SIGSEGV, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_fault) return true;
  earlier_action = current;
  return sigaction(SIGSEGV, &action, nullptr) == 0;
}

regoff_t search_guarded(re_pattern_buffer* buffer, const char* text, int32_t length,
                        int32_t start) {
  if (buffer == dead_buffer) {
    errno = ENOMEM;
    return -2;
  }
  char here = 0;
  stack_top = reinterpret_cast<uintptr_t>(&here);
  if (sigsetjmp(search_exit, 0) != 0) {
    dead_buffer = buffer;
    errno = ENOMEM;
    return -2;
  }
  searching = 1;
  regoff_t found = re_search(buffer, text, length, start, length - start, nullptr);
  searching = 0;
  return found;
}
