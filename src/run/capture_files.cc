// Capture file streams and the standard output buffer.
#include "run/capture_files.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/compressed_input.h"
#include "run/waits.h"

namespace {

// Sizes of the stdio buffers. A read of a capture moves 1 MiB at a time; the
// output capture and standard output are written in blocks of 256 KiB and
// 64 KiB. The buffers are static: the run opens each stream once, and static
// storage costs nothing until it is used.
constexpr size_t kInputBufferSize = 1 << 20;
constexpr size_t kOutputBufferSize = 256 << 10;
constexpr size_t kStdoutBufferSize = 64 << 10;
char input_buffer[kInputBufferSize];
char output_buffer[kOutputBufferSize];
char stdout_buffer[kStdoutBufferSize];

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

// Opens path for writing as fopen(path, "wb") does; a stream that may wait
// for its reader (a FIFO, a socket) ends its waits on a terminating signal.
FILE* open_output_stream(const char* path) {
  int fd = open_for_writing(path);
  if (fd < 0) return nullptr;
  FILE* stream = may_wait_to_write(fd) ? open_waiting_output(fd) : fdopen(fd, "wb");
  if (stream == nullptr) {
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
  }
  return stream;
}

// libpcap reads and writes each record with two fread or fwrite calls, and
// each call would take and release the stream's lock; with one thread there
// is nothing to lock against, and the locking cost as much as the copying.
void take_over_locking(FILE* stream) {
  __fsetlocking(stream, FSETLOCKING_BYCALLER);
}

}  // namespace

pcap_t* open_capture_input(const char* path, char* error_text) {
  FILE* file = is_dash(path) ? stdin : open_for_reading(path);
  if (file == nullptr) {
    describe_open_failure(error_text, path);
    return nullptr;
  }
  // A compressed capture is read through a stream of its decompressed bytes.
  FILE* stream = open_capture_stream(file, path);
  if (stream == nullptr) {
    describe_open_failure(error_text, path);
    close_keeping_errno(file);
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
    capture_stream_failure();
    errno = saved_errno;
    close_keeping_errno(stream);
  }
  return capture;
}

bool report_input_failure() {
  const char* text = capture_stream_failure();
  if (text == nullptr) return false;
  fputs(text, stderr);
  return true;
}

pcap_dumper_t* open_capture_output(pcap_t* capture, const char* path, char* error_text) {
  // Standard output keeps libpcap's own handling, and its own buffering.
  if (is_dash(path)) {
    pcap_dumper_t* dumper = pcap_dump_open(capture, path);
    if (dumper == nullptr) snprintf(error_text, PCAP_ERRBUF_SIZE, "%s", pcap_geterr(capture));
    return dumper;
  }
  FILE* stream = open_output_stream(path);
  if (stream == nullptr) {
    describe_open_failure(error_text, path);
    return nullptr;
  }
  setvbuf(stream, output_buffer, _IOFBF, sizeof output_buffer);
  take_over_locking(stream);
  pcap_dumper_t* dumper = pcap_dump_fopen(capture, stream);
  if (dumper == nullptr) {
    snprintf(error_text, PCAP_ERRBUF_SIZE, "%s", pcap_geterr(capture));
    fclose(stream);
  }
  return dumper;
}

void buffer_standard_output() {
  // isatty sets errno for anything but a terminal; messages printed later
  // with perror must not show that.
  int saved_errno = errno;
  if (isatty(STDOUT_FILENO) == 0) {
    // A pipe whose reader stops reading must not hold a run that a signal
    // ends: such a standard output is written through a stream whose waits
    // the signal cuts short.
    if (may_wait_to_write(STDOUT_FILENO)) {
      FILE* waiting = open_waiting_output(STDOUT_FILENO);
      if (waiting != nullptr) stdout = waiting;
    }
    setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
  }
  errno = saved_errno;
}
