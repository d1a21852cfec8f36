// Waits that a terminating signal cuts short.
//
// Reading waits in ppoll, with every signal held back while the recorded
// signal is tested and let in again atomically as the wait begins: a signal
// that comes just before the wait is not lost to it. Writing cannot wait the
// same way (a write into a pipe with a little room takes that room and then
// blocks for the rest), so the writes stay plain and the handler itself ends
// them: it makes the descriptors non-blocking, which a write that blocks at
// that moment (pipes, sockets and terminals alike return to it when the
// signal interrupts them) or is about to start notices at once. A FIFO is
// opened for writing without waiting in open at all: the open is tried again
// between short waits of the first kind until a reader has come.
#include "run/waits.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "run/finish.h"

namespace {

// Between two tries to open a FIFO that has no reader yet.
constexpr int kReaderPollMs = 20;

// A stream of open_waiting_output: its descriptor (read by the handler), the
// file status flags it came with, how long its reader may take nothing once
// a signal came, and whether its reader has been given up.
struct WaitingOutput {
  volatile sig_atomic_t fd = -1;
  int found_flags = -1;
  int grace_ms = 0;
  bool given_up = false;
};
WaitingOutput outputs[2];

// Set by the handler once it has made the outputs non-blocking.
volatile sig_atomic_t waits_cut = 0;

// The end of every wait for a reader, on the monotonic clock in
// milliseconds, or 0 for none.
long long output_deadline_ms = 0;

long long now_ms() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd reports events, or for timeout_ms when fd is -1 (a negative
// time-out waits without end). Returns true then, false when a terminating
// signal arrived, before or during the wait. Keeps errno.
bool wait_for(int fd, short events, int timeout_ms) {
  int saved_errno = errno;
  struct pollfd p = {fd, events, 0};
  struct timespec limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous);
  // A signal that does not end the run (a resize) waits again; a failed
  // wait leaves the next call to meet whatever is wrong.
  while (pending_signal == 0 &&
         ppoll(&p, fd < 0 ? 0 : 1, timeout_ms < 0 ? nullptr : &limit, &previous) < 0 &&
         errno == EINTR) {
  }
  bool ready = pending_signal == 0;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = saved_errno;
  return ready;
}

// The wait for a reader once the run is ending: only readiness, the time-out,
// the deadline of limit_output_waits or a second signal ends it. Returns false after the
// time-out or the deadline.
bool wait_after_signal(int fd, short events, int timeout_ms) {
  int saved_errno = errno;
  struct pollfd p = {fd, events, 0};
  int ready;
  do {
    int wait_ms = timeout_ms;
    if (output_deadline_ms != 0) {
      long long left = output_deadline_ms - now_ms();
      if (left <= 0) {
        ready = 0;
        break;
      }
      if (left < wait_ms) wait_ms = static_cast<int>(left);
    }
    ready = poll(&p, 1, wait_ms);
    // A second terminating signal gives the reader up at once.
  } while (ready < 0 && errno == EINTR && repeated_signal == 0);
  if (ready < 0) ready = 0;
  if (ready > 0 && output_deadline_ms != 0 && now_ms() >= output_deadline_ms) ready = 0;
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
      if (!wait_for(out.fd, POLLOUT, -1) && !wait_after_signal(out.fd, POLLOUT, out.grace_ms)) {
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

void restore(WaitingOutput& out) {
  if (out.fd >= 0 && out.found_flags != -1) fcntl(out.fd, F_SETFL, out.found_flags);
}

int close_waiting(void* cookie) {
  WaitingOutput& out = *static_cast<WaitingOutput*>(cookie);
  int fd = out.fd;
  restore(out);
  out.fd = -1;  // a late signal must not reach a reused descriptor
  return close(fd);
}

}  // namespace

ssize_t read_when_ready(int fd, void* buffer, size_t size) {
  for (;;) {
    if (!wait_for(fd, POLLIN, -1)) {
      errno = EINTR;
      return -1;
    }
    ssize_t count = read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

int open_for_writing(const char* path) {
  for (;;) {
    int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) {
      int flags = fcntl(fd, F_GETFL);
      if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1) return fd;
      int saved_errno = errno;
      close(fd);
      errno = saved_errno;
      return -1;
    }
    // ENXIO: a FIFO that no process has open for reading yet.
    if (errno != ENXIO) return -1;
    if (!wait_for(-1, 0, kReaderPollMs)) {
      errno = EINTR;
      return -1;
    }
  }
}

bool may_wait_to_write(int fd) {
  int saved_errno = errno;
  struct stat info = {};
  bool waits = fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ||
                                         (S_ISCHR(info.st_mode) && isatty(fd) != 0));
  errno = saved_errno;
  return waits;
}

FILE* open_waiting_output(int fd, int grace_ms) {
  for (WaitingOutput& out : outputs) {
    if (out.fd >= 0) continue;
    int saved_errno = errno;
    out.found_flags = fcntl(fd, F_GETFL);
    errno = saved_errno;
    out.grace_ms = grace_ms;
    out.given_up = false;
    out.fd = fd;
    if (waits_cut != 0) cut_waits_short();  // a signal came already
    FILE* stream = fopencookie(&out, "w", {nullptr, write_waiting, nullptr, close_waiting});
    if (stream == nullptr) {
      restore(out);
      out.fd = -1;
    }
    return stream;
  }
  errno = EMFILE;
  return nullptr;
}

void cut_waits_short() {
  int saved_errno = errno;
  waits_cut = 1;
  for (WaitingOutput& out : outputs) set_non_blocking(out.fd, 1);
  errno = saved_errno;
}

void limit_output_waits(int ms) {
  output_deadline_ms = now_ms() + ms;
}

int output_wait_left_ms() {
  if (output_deadline_ms == 0) return INT_MAX;
  long long left = output_deadline_ms - now_ms();
  return left <= 0 ? 0 : static_cast<int>(left);
}

void restore_outputs() {
  int saved_errno = errno;
  for (WaitingOutput& out : outputs) restore(out);
  errno = saved_errno;
}
