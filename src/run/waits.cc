// Waits that a terminating signal cuts short.
//
// Reading waits in ppoll, with every signal held back while the recorded
// signal is tested and let in again atomically as the wait begins: a signal
// that comes just before the wait is not lost to it. Writing cannot wait the
// same way (a write into a pipe with a little room takes that room and then
// blocks for the rest), so the writes stay plain and the handler itself ends
// them: it makes the descriptors non-blocking, which a write that blocks at
// that moment or is about to start notices at once. A FIFO opened for
// writing waits for a reader inside open; the handler gives it one.
#include "run/waits.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "run/finish.h"

namespace {

// After a terminating signal, a reader that takes nothing for this long is
// given up: the output it did not take is lost, and the run ends.
constexpr int kSilentReaderMs = 1000;

// A stream of open_waiting_output: its descriptor (read by the handler) and
// whether its reader has been given up.
struct WaitingOutput {
  volatile sig_atomic_t fd = -1;
  bool given_up = false;
};
WaitingOutput outputs[2];

// Set by the handler once it has made the outputs non-blocking.
volatile sig_atomic_t waits_cut = 0;

// The FIFO that open_for_writing is waiting to open, or none.
std::atomic<const char*> fifo_awaiting_reader{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "the handler reads it");

// Waits until fd reports events. Returns true then, false when a terminating
// signal arrived, before or during the wait. Keeps errno.
bool wait_for(int fd, short events) {
  int saved_errno = errno;
  struct pollfd p = {fd, events, 0};
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous);
  // A signal that does not end the run (a resize) waits again; a failed
  // wait leaves the next call to meet whatever is wrong.
  while (pending_signal == 0 && ppoll(&p, 1, nullptr, &previous) < 0 && errno == EINTR) {
  }
  bool ready = pending_signal == 0;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = saved_errno;
  return ready;
}

// The same wait once the run is ending: only the time-out or readiness ends
// it. Returns false after the time-out.
bool wait_after_signal(int fd, short events, int timeout_ms) {
  int saved_errno = errno;
  struct pollfd p = {fd, events, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  errno = saved_errno;
  return ready != 0;
}

void set_non_blocking(int fd, int on) {
  if (fd >= 0) ioctl(fd, FIONBIO, &on);
}

ssize_t write_waiting(void* cookie, const char* data, size_t size) {
  WaitingOutput& out = *static_cast<WaitingOutput*>(cookie);
  size_t done = 0;
  while (done < size && !out.given_up) {
    ssize_t count = write(out.fd, data + done, size - done);
    if (count >= 0) {
      done += static_cast<size_t>(count);
    } else if (errno == EAGAIN) {
      // Non-blocking since a terminating signal (or given so by whoever
      // opened it): wait for room, without end only while no signal came.
      if (!wait_for(out.fd, POLLOUT) && !wait_after_signal(out.fd, POLLOUT, kSilentReaderMs)) {
        out.given_up = true;
      }
    } else if (errno != EINTR) {
      return -1;
    }
  }
  if (out.given_up) {
    errno = EAGAIN;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

int close_waiting(void* cookie) {
  WaitingOutput& out = *static_cast<WaitingOutput*>(cookie);
  int fd = out.fd;
  if (waits_cut != 0) set_non_blocking(fd, 0);
  out.fd = -1;  // a late signal must not reach a reused descriptor
  return close(fd);
}

}  // namespace

ssize_t read_when_ready(int fd, void* buffer, size_t size) {
  for (;;) {
    if (!wait_for(fd, POLLIN)) {
      errno = EINTR;
      return -1;
    }
    ssize_t count = read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

int open_for_writing(const char* path) {
  int saved_errno = errno;
  struct stat info = {};
  bool fifo = stat(path, &info) == 0 && S_ISFIFO(info.st_mode);
  errno = saved_errno;
  if (!fifo) return open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // Announced before the signal is tested: a signal from here on finds the
  // path and opens a reader, so the open below cannot wait for ever.
  fifo_awaiting_reader.store(path);
  int fd = pending_signal == 0 ? open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666) : -1;
  saved_errno = errno;
  fifo_awaiting_reader.store(nullptr);
  if (pending_signal != 0) {
    if (fd >= 0) close(fd);
    errno = EINTR;
    return -1;
  }
  errno = saved_errno;
  return fd;
}

bool may_wait_to_write(int fd) {
  int saved_errno = errno;
  struct stat info = {};
  bool waits = fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
  errno = saved_errno;
  return waits;
}

FILE* open_waiting_output(int fd) {
  for (WaitingOutput& out : outputs) {
    if (out.fd >= 0) continue;
    out.fd = fd;
    out.given_up = false;
    if (waits_cut != 0) cut_waits_short();  // a signal came already
    FILE* stream = fopencookie(&out, "w", {nullptr, write_waiting, nullptr, close_waiting});
    if (stream == nullptr) out.fd = -1;
    return stream;
  }
  errno = EMFILE;
  return nullptr;
}

void cut_waits_short() {
  int saved_errno = errno;
  waits_cut = 1;
  for (WaitingOutput& out : outputs) set_non_blocking(out.fd, 1);
  // The reader stays open until the process ends; the run is ending.
  const char* fifo = fifo_awaiting_reader.load();
  if (fifo != nullptr) static_cast<void>(open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  errno = saved_errno;
}

void restore_blocking_outputs() {
  if (waits_cut == 0) return;
  int saved_errno = errno;
  for (WaitingOutput& out : outputs) set_non_blocking(out.fd, 0);
  errno = saved_errno;
}
