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
//
// A stream of records into a pipe writes whole records at a time, each write
// no larger than the pipe surely takes whole: all it holds when it is empty,
// otherwise PIPE_BUF bytes, which a pipe takes whole or not at all. What a
// reader that stops reading finds, then, ends with a whole record, whenever
// the signal comes and whenever the reader is given up.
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
#include <cstdint>
#include <cstring>

#include "run/finish.h"

namespace {

// Between two tries to open a FIFO that has no reader yet.
constexpr int kReaderPollMs = 20;

// Between two looks at a pipe that must empty before a long record goes in.
constexpr int kDrainPollMs = 2;

// A stream of open_waiting_output: its descriptor (read by the handler), the
// file status flags it came with, how long its reader may take nothing once
// a signal came, and whether its reader has been given up. For a stream of
// records into a pipe: where its records end, the bytes it has taken, and
// the pipe's capacity (0 for anything else).
struct WaitingOutput {
  volatile sig_atomic_t fd = -1;
  int found_flags = -1;
  int grace_ms = 0;
  bool given_up = false;
  uint64_t (*record_end_within)(uint64_t size) = nullptr;
  uint64_t taken = 0;
  size_t pipe_size = 0;
};
WaitingOutput outputs[2];

// The first pieces of a record that a stream of records into a pipe was
// given in pieces, until the record is whole: room for a record of the
// longest snapshot length, 256 KiB, and its 16-byte header (a longer one is
// written as it comes). Only the capture is such a stream.
char held[(256 << 10) + 16];
size_t held_size = 0;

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

// Waits until the reader has emptied out's pipe, so that a record longer
// than PIPE_BUF goes in whole. Until a terminating signal it waits without
// end; after one, while the reader takes something at least once every
// grace_ms (and not past the deadline of limit_output_waits). Returns false
// when the reader is given up. Keeps errno.
bool wait_until_drained(const WaitingOutput& out) {
  int saved_errno = errno;
  int last_queued = -1;
  long long since = now_ms();
  bool drained = true;
  for (;;) {
    int queued = 0;
    if (ioctl(out.fd, FIONREAD, &queued) != 0 || queued == 0) break;
    if (queued != last_queued) {
      last_queued = queued;
      since = now_ms();
    }
    if (wait_for(-1, 0, kDrainPollMs)) continue;
    // A terminating signal came, before or during the wait.
    if (now_ms() - since >= out.grace_ms || output_wait_left_ms() == 0 || repeated_signal != 0) {
      drained = false;
      break;
    }
    poll(nullptr, 0, kDrainPollMs);
  }
  errno = saved_errno;
  return drained;
}

// How many of the rest bytes that the stream of records has still to write
// the next write into its pipe takes: whole records, no more than the pipe
// surely takes at once; all of them when no record ends among them (a record
// that its writer did not give the stream whole is written as it comes).
// Waits for the pipe to empty before a record longer than PIPE_BUF; 0 when
// its reader is given up meanwhile.
size_t next_write(WaitingOutput& out, size_t rest) {
  uint64_t start = out.taken;
  uint64_t last = out.record_end_within(start + rest);
  if (last <= start) return rest;
  int queued = 0;
  bool empty = ioctl(out.fd, FIONREAD, &queued) == 0 && queued == 0;
  if (empty) {
    // Its reader may have resized it since.
    int pipe_size = fcntl(out.fd, F_GETPIPE_SZ);
    if (pipe_size > 0) out.pipe_size = static_cast<size_t>(pipe_size);
  }
  uint64_t room = empty ? out.pipe_size : PIPE_BUF;
  uint64_t end = out.record_end_within(start + room < last ? start + room : last);
  if (end > start) return static_cast<size_t>(end - start);
  if (!wait_until_drained(out)) {
    out.given_up = true;
    return 0;
  }
  end = out.record_end_within(start + out.pipe_size < last ? start + out.pipe_size : last);
  // A record longer than the pipe holds goes in as the reader makes room.
  return static_cast<size_t>((end > start ? end : last) - start);
}

// Writes size bytes of data to out's descriptor, waiting for its reader as
// open_waiting_output says. Returns false when the reader was given up
// (errno EAGAIN) or the write failed (errno set).
bool write_out(WaitingOutput& out, const char* data, size_t size) {
  size_t done = 0;
  while (done < size && !out.given_up) {
    size_t piece = out.pipe_size != 0 ? next_write(out, size - done) : size - done;
    if (out.given_up) break;
    ssize_t count = write(out.fd, data + done, piece);
    if (count >= 0) {
      done += static_cast<size_t>(count);
      out.taken += static_cast<uint64_t>(count);
    } else if (errno == EAGAIN) {
      // Non-blocking since a terminating signal (or given so by whoever
      // opened it): wait for room, without end only while no signal came.
      if (!wait_for(out.fd, POLLOUT, -1) && !wait_after_signal(out.fd, POLLOUT, out.grace_ms)) {
        out.given_up = true;
      }
    } else if (errno != EINTR) {
      return false;
    }
  }
  if (out.given_up) {
    errno = EAGAIN;
    return false;
  }
  return true;
}

ssize_t write_waiting(void* cookie, const char* data, size_t size) {
  WaitingOutput& out = *static_cast<WaitingOutput*>(cookie);
  if (out.pipe_size != 0) {
    // A record longer than stdio's buffer reaches the stream in pieces: they
    // are held until the record is whole, and are never written if it does
    // not become whole (a reader given up, a failed write before).
    bool fits = held_size + size <= sizeof held;
    if (fits && out.record_end_within(out.taken + held_size + size) <= out.taken) {
      memcpy(held + held_size, data, size);
      held_size += size;
      return static_cast<ssize_t>(size);
    }
    if (held_size != 0) {
      size_t holding = held_size;
      held_size = 0;
      if (fits) {
        memcpy(held + holding, data, size);
        return write_out(out, held, holding + size) ? static_cast<ssize_t>(size) : -1;
      }
      if (!write_out(out, held, holding)) return -1;
    }
  }
  return write_out(out, data, size) ? static_cast<ssize_t>(size) : -1;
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

FILE* open_waiting_output(int fd, int grace_ms, uint64_t (*record_end_within)(uint64_t size)) {
  for (WaitingOutput& out : outputs) {
    if (out.fd >= 0) continue;
    int saved_errno = errno;
    out.found_flags = fcntl(fd, F_GETFL);
    errno = saved_errno;
    out.grace_ms = grace_ms;
    out.given_up = false;
    out.record_end_within = record_end_within;
    out.taken = 0;
    int pipe_size = record_end_within != nullptr ? fcntl(fd, F_GETPIPE_SZ) : -1;
    out.pipe_size = pipe_size > 0 ? static_cast<size_t>(pipe_size) : 0;
    errno = saved_errno;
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
