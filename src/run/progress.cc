// The progress meter.
#include "run/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "run/messages.h"
#include "run/run_settings.h"

namespace {

// A redraw at most this often on a terminal.
constexpr int64_t kRedrawNanos = 250'000'000;
// Elsewhere (a log file, a pipe, a journal) each state is a line of its own:
// a line at most this often keeps a long run's log readable.
constexpr int64_t kLineNanos = 10'000'000'000;

bool started = false;
// Whether standard error is a terminal, where the meter is one line drawn
// over and over; elsewhere it writes a plain line now and then.
bool on_terminal = false;
int64_t period_nanos = kRedrawNanos;
int input_fd = -1;       // the capture file's descriptor when it is a regular file
double input_size = 0;   // and its size in bytes
bool from_pipe = false;  // the capture is read from a pipe (or another stream)
// Bytes read from the capture's descriptor, counted by the readers of a pipe
// (the decompression thread among them).
std::atomic<uint64_t> bytes_read{0};
uint64_t packets = 0;
uint64_t packets_at_last_draw = 0;
int64_t start_nanos = 0;
int64_t last_draw_nanos = 0;
size_t last_width = 0;
bool drawn_before = false;
// Whether the meter's line is on the terminal without its line end.
bool line_open = false;
// The meter's text, behind the carriage return that draws it on a terminal,
// with room for a line end after it.
char line[256];
char* const text = line + 1;
constexpr size_t kTextRoom = sizeof line - 2;

int64_t now_nanos() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void write_all(const char* text, size_t size) {
  while (size > 0) {
    ssize_t written = write(STDERR_FILENO, text, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a meter that cannot be shown is no failure of the run
    text += written;
    size -= static_cast<size_t>(written);
  }
}

void close_line() {
  if (!line_open) return;
  int saved_errno = errno;
  write_all("\n", 1);
  line_open = false;
  errno = saved_errno;
}

// Standard error's stdio stream while the meter shows: ends the meter's line
// before the text, so that a message never runs on from the meter.
ssize_t write_error_text(void* /*cookie*/, const char* text, size_t size) {
  close_line();
  write_all(text, size);
  return static_cast<ssize_t>(size);
}

// Whether fd is a regular file, and its size then.
bool measure_input(int fd) {
  struct stat status = {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  input_size = static_cast<double>(status.st_size);
  return true;
}

const char* packets_word() {
  return packets == 1 ? "packet" : "packets";
}

const char* matches_word() {
  return run.packets_matched == 1 ? "match" : "matches";
}

// Seconds as m:ss, or h:mm:ss from an hour on.
void format_duration(char* out, size_t size, double seconds) {
  auto total = static_cast<long long>(seconds + 0.5);
  if (total >= 3600) {
    snprintf(out, size, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    snprintf(out, size, "%lld:%02lld", total / 60, total % 60);
  }
}

void draw(int64_t now) {
  double elapsed = static_cast<double>(now - start_nanos) / 1e9;
  auto matches = static_cast<unsigned long long>(run.packets_matched);
  int length = 0;
  if (input_fd >= 0) {
    off_t at = lseek(input_fd, 0, SEEK_CUR);
    double done = at > 0 ? static_cast<double>(at) : 0;
    if (done > input_size) done = input_size;
    char left[32] = "?";
    if (done >= input_size) {
      format_duration(left, sizeof left, 0);
    } else if (done > 0 && elapsed > 0) {
      format_duration(left, sizeof left, elapsed * (input_size - done) / done);
    }
    int percent = input_size > 0 ? static_cast<int>(done * 100 / input_size) : 100;
    length = snprintf(text, kTextRoom, msg::kProgressFile, done / 1e6, input_size / 1e6, percent,
                      static_cast<unsigned long long>(packets), packets_word(), matches,
                      matches_word(), left);
  } else {
    // The rate since the last drawing, or over the whole run when there was
    // none or it was moments ago (the last drawing at the end).
    double interval = static_cast<double>(now - last_draw_nanos) / 1e9;
    uint64_t recent = packets - packets_at_last_draw;
    if (!drawn_before || now - last_draw_nanos < kRedrawNanos) {
      interval = elapsed;
      recent = packets;
    }
    auto rate = static_cast<unsigned long long>(interval > 0 ? recent / interval : 0);
    if (from_pipe) {
      length = snprintf(text, kTextRoom, msg::kProgressPipe,
                        static_cast<double>(bytes_read.load(std::memory_order_relaxed)) / 1e6);
    }
    if (length >= 0 && static_cast<size_t>(length) < kTextRoom) {
      length += snprintf(text + length, kTextRoom - static_cast<size_t>(length),
                         msg::kProgressStream, static_cast<unsigned long long>(packets),
                         packets_word(), rate, matches, matches_word());
    }
    struct pcap_stat stats = {};
    if (run.live_source != 0 && run.capture != nullptr && pcap_stats(run.capture, &stats) == 0 &&
        length > 0 && static_cast<size_t>(length) < kTextRoom) {
      length += snprintf(text + length, kTextRoom - static_cast<size_t>(length),
                         msg::kProgressDrops, stats.ps_drop);
    }
  }
  if (length <= 0) return;
  auto width =
      static_cast<size_t>(length) < kTextRoom ? static_cast<size_t>(length) : kTextRoom - 1;
  int saved_errno = errno;
  if (on_terminal) {
    // Back to the line's start, and blanks over what a longer line before
    // left behind.
    line[0] = '\r';
    size_t drawn = width;
    while (drawn < last_width && drawn < kTextRoom) text[drawn++] = ' ';
    write_all(line, drawn + 1);
    last_width = width;
    line_open = true;
  } else {
    text[width] = '\n';
    write_all(text, width + 1);
  }
  errno = saved_errno;
  last_draw_nanos = now;
  packets_at_last_draw = packets;
  drawn_before = true;
}

}  // namespace

void start_progress(int input_fd_of_run) {
  if (started) return;
  started = true;
  // isatty sets errno for anything but a terminal; a message printed later
  // with perror must not show that.
  int saved_errno = errno;
  on_terminal = isatty(STDERR_FILENO) != 0;
  errno = saved_errno;
  period_nanos = on_terminal ? kRedrawNanos : kLineNanos;
  start_nanos = now_nanos();
  // On a terminal the first packet draws at once; a line elsewhere waits its
  // period, so that a short run writes only its last line.
  last_draw_nanos = on_terminal ? start_nanos - kRedrawNanos : start_nanos;
  if (measure_input(input_fd_of_run)) {
    input_fd = input_fd_of_run;
  } else {
    from_pipe = input_fd_of_run >= 0;
  }
  if (!on_terminal) return;
  // Messages through stdio go out unbuffered, as on standard error itself.
  FILE* messages = fopencookie(nullptr, "w", {nullptr, write_error_text, nullptr, nullptr});
  if (messages != nullptr) {
    setvbuf(messages, nullptr, _IONBF, 0);
    stderr = messages;
  }
}

void progress_packet() {
  ++packets;
  int64_t now = now_nanos();
  if (now - last_draw_nanos >= period_nanos) draw(now);
}

void count_input_bytes(size_t count) {
  bytes_read.fetch_add(count, std::memory_order_relaxed);
}

void end_progress() {
  if (!started || start_nanos == 0) return;
  // The final counts, over a meter that has been shown, or of a run that
  // counted packets before a line of its own was due.
  if (drawn_before || packets > 0) draw(now_nanos());
  close_line();
  start_nanos = 0;
}
