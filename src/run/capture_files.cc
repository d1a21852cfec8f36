// The stream the capture file is read from.
#include "run/capture_files.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "run/compressed_input.h"
#include "run/progress.h"
#include "run/waits.h"

namespace {

// A read of a capture moves 1 MiB at a time. The buffer is static: the run
// opens the stream once, and static storage costs nothing until it is used.
constexpr size_t kInputBufferSize = 1 << 20;
char input_buffer[kInputBufferSize];

// The regular file that the capture is read from, if it is one.
bool input_is_regular = false;
dev_t input_device = 0;
ino_t input_inode = 0;

void remember_input_file(FILE* file) {
  struct stat status = {};
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return;
  input_is_regular = true;
  input_device = status.st_dev;
  input_inode = status.st_ino;
}

bool is_dash(const char* path) {
  return path[0] == '-' && path[1] == '\0';
}

// "<path>: <reason>" for a stream that could not be opened, as libpcap
// words it; errno is kept for the caller's perror.
void describe_open_failure(char* error_text, const char* path) {
  int saved_errno = errno;
  snprintf(error_text, PCAP_ERRBUF_SIZE, "%s: %s", path, strerror(saved_errno));
  errno = saved_errno;
}

// Closes a stream that failed to become a capture, keeping errno for the
// caller's perror. Standard input stays open.
void close_keeping_errno(FILE* stream) {
  if (stream == stdin) return;
  int saved_errno = errno;
  fclose(stream);
  errno = saved_errno;
}

// Opens path for reading as fopen(path, "rb") does, except that a FIFO
// without a writer yet does not hold the open: the wait for its first bytes
// comes with the first read, which a terminating signal can cut short.
FILE* open_for_reading(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  int flags = fcntl(fd, F_GETFL);
  FILE* file = nullptr;
  if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1) file = fdopen(fd, "rb");
  if (file == nullptr) {
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
  }
  return file;
}

// An uncompressed capture that cannot be read twice (a pipe): the bytes that
// recognition took, given again before the rest of the file, whose reads
// wait as read_when_ready does.
struct Replay {
  FILE* file = nullptr;
  int fd = -1;
  LookedAtBytes head;
  size_t position = 0;
};

ssize_t read_replay(void* cookie, char* buffer, size_t size) {
  Replay& r = *static_cast<Replay*>(cookie);
  if (r.position < r.head.length) {
    size_t count = std::min(size, r.head.length - r.position);
    memcpy(buffer, r.head.bytes + r.position, count);
    r.position += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t count = read_when_ready(r.fd, buffer, size);
  if (count > 0) count_input_bytes(static_cast<size_t>(count));
  return count;
}

int close_replay(void* cookie) {
  Replay* r = static_cast<Replay*>(cookie);
  FILE* file = r->file;
  free(r);
  return file == stdin ? 0 : fclose(file);
}

// The stream that gives head again, then the rest of file; none, with errno
// set, when it cannot be made.
FILE* open_replay(FILE* file, const LookedAtBytes& head) {
  void* memory = malloc(sizeof(Replay));
  if (memory == nullptr) return nullptr;
  auto* r = new (memory) Replay{file, fileno(file), head, 0};
  FILE* stream = fopencookie(r, "r", {read_replay, nullptr, nullptr, close_replay});
  if (stream == nullptr) free(r);
  return stream;
}

// libpcap reads and writes each record with two fread or fwrite calls, and
// each call would take and release the stream's lock; with one thread there
// is nothing to lock against, and the locking cost as much as the copying.
void take_over_locking(FILE* stream) {
  __fsetlocking(stream, FSETLOCKING_BYCALLER);
}

}  // namespace

FILE* open_capture_source(const char* path, char* error_text) {
  FILE* file = is_dash(path) ? stdin : open_for_reading(path);
  if (file == nullptr) {
    describe_open_failure(error_text, path);
    return nullptr;
  }
  remember_input_file(file);
  return file;
}

pcap_t* read_capture_source(FILE* source, const char* path, char* error_text) {
  // A compressed capture is read through a stream of its decompressed bytes;
  // the first bytes of a pipe that recognition took are given again.
  LookedAtBytes looked;
  FILE* stream = open_capture_stream(source, path, &looked);
  if (stream == source && looked.taken) stream = open_replay(source, looked);
  if (stream == nullptr) {
    describe_open_failure(error_text, path);
    close_keeping_errno(source);
    return nullptr;
  }
  setvbuf(stream, input_buffer, _IOFBF, sizeof input_buffer);
  take_over_locking(stream);
  // Microsecond stamps, as every report and the -O file have always had.
  pcap_t* capture =
      pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_MICRO, error_text);
  if (capture == nullptr) {
    // A compressed stream that failed is named by report_input_failure,
    // which must know it before the stream is closed.
    int saved_errno = errno;
    drain_capture_stream_for_damage();
    errno = saved_errno;
    close_keeping_errno(stream);
  } else {
    capture_header_read();
  }
  return capture;
}

bool report_input_failure() {
  if (!drain_capture_stream_for_damage()) return false;
  print_capture_stream_failure(stderr);
  return true;
}

bool is_input_file(const struct stat& status) {
  return input_is_regular && S_ISREG(status.st_mode) && status.st_dev == input_device &&
         status.st_ino == input_inode;
}
