// Capture file streams and the standard output buffer.
#include "run/capture_files.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/compressed_input.h"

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

// libpcap reads and writes each record with two fread or fwrite calls, and
// each call would take and release the stream's lock; with one thread there
// is nothing to lock against, and the locking cost as much as the copying.
void take_over_locking(FILE* stream) {
  __fsetlocking(stream, FSETLOCKING_BYCALLER);
}

}  // namespace

pcap_t* open_capture_input(const char* path, char* error_text) {
  FILE* file = is_dash(path) ? stdin : fopen(path, "rb");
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
    check_capture_stream();
    errno = saved_errno;
    close_keeping_errno(stream);
  } else {
    capture_header_read();
  }
  return capture;
}

bool report_input_failure() {
  if (!check_capture_stream()) return false;
  print_capture_stream_failure(stderr);
  return true;
}

pcap_dumper_t* open_capture_output(pcap_t* capture, const char* path, char* error_text) {
  // Standard output keeps libpcap's own handling, and its own buffering.
  if (is_dash(path)) {
    pcap_dumper_t* dumper = pcap_dump_open(capture, path);
    if (dumper == nullptr) snprintf(error_text, PCAP_ERRBUF_SIZE, "%s", pcap_geterr(capture));
    return dumper;
  }
  FILE* stream = fopen(path, "wb");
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
    setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
  }
  errno = saved_errno;
}
