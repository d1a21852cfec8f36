// Capture file streams and the standard output buffer.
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

// Standard output as the run found it, once give_standard_output_to_capture
// has handed it to the -O capture; -1 before.
int capture_stdout = -1;

// Where the records written to the -O file end, counted from the start of the
// file, in a ring: enough of them to reach back past everything stdio can
// hold in its buffer when a write fails (a record takes at least its 16-byte
// header), so that the last record that reached the file whole is among them.
// The file header counts as the first.
constexpr size_t kRecordHeaderSize = 16;
constexpr size_t kRecordEnds = 1 << 15;
static_assert(kRecordEnds > kOutputBufferSize / kRecordHeaderSize + 2);
uint64_t record_ends[kRecordEnds];
uint64_t records_counted = 0;
// Whether the -O file is one that pavex created, and so may cut.
bool output_created = false;

void count_record_end(uint64_t end) {
  record_ends[records_counted % kRecordEnds] = end;
  ++records_counted;
}

// The end of the last counted record that lies within size bytes, or 0.
uint64_t last_record_end_within(uint64_t size) {
  uint64_t kept = records_counted < kRecordEnds ? records_counted : kRecordEnds;
  for (uint64_t i = 1; i <= kept; ++i) {
    uint64_t end = record_ends[(records_counted - i) % kRecordEnds];
    if (end <= size) return end;
  }
  return 0;
}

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

// A write stream on fd; one that may wait for its reader (a pipe, a FIFO, a
// socket) ends its waits on a terminating signal.
FILE* stream_for_writing(int fd) {
  return may_wait_to_write(fd) ? open_waiting_output(fd) : fdopen(fd, "wb");
}

// Opens path for writing as fopen(path, "wb") does, through stream_for_writing.
FILE* open_output_stream(const char* path) {
  int fd = open_for_writing(path);
  if (fd < 0) return nullptr;
  FILE* stream = stream_for_writing(fd);
  if (stream == nullptr) {
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
  }
  return stream;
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
  return read_when_ready(r.fd, buffer, size);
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

bool output_is_input(const char* path) {
  if (!input_is_regular) return false;
  struct stat status = {};
  int result = is_dash(path) ? fstat(capture_stdout, &status) : stat(path, &status);
  return result == 0 && status.st_dev == input_device && status.st_ino == input_inode;
}

bool give_standard_output_to_capture() {
  capture_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (capture_stdout < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return false;
  // Nothing is written yet, so stdio still takes a new buffering. It would
  // choose line buffering for a terminal by itself only if it had not been
  // told before that standard output is no terminal.
  int saved_errno = errno;
  if (isatty(STDOUT_FILENO) != 0) setvbuf(stdout, nullptr, _IOLBF, 0);
  errno = saved_errno;
  return true;
}

pcap_dumper_t* open_capture_output(pcap_t* capture, const char* path, char* error_text) {
  bool to_stdout = is_dash(path);
  FILE* stream = to_stdout ? stream_for_writing(capture_stdout) : open_output_stream(path);
  if (stream == nullptr) {
    describe_open_failure(error_text, path);
    return nullptr;
  }
  // A capture on standard output usually feeds a program that shows packets
  // as they come: it keeps stdio's smaller buffer, which libpcap has always
  // given it.
  if (!to_stdout) setvbuf(stream, output_buffer, _IOFBF, sizeof output_buffer);
  take_over_locking(stream);
  pcap_dumper_t* dumper = pcap_dump_fopen(capture, stream);
  if (dumper == nullptr) {
    snprintf(error_text, PCAP_ERRBUF_SIZE, "%s", pcap_geterr(capture));
    fclose(stream);
    return nullptr;
  }
  output_created = !to_stdout;
  count_record_end(sizeof(struct pcap_file_header));
  return dumper;
}

void write_output_record(pcap_dumper_t* dumper, const struct pcap_pkthdr* header,
                         const u_char* frame) {
  pcap_dump(reinterpret_cast<u_char*>(dumper), header, frame);
  count_record_end(record_ends[(records_counted - 1) % kRecordEnds] + kRecordHeaderSize +
                   header->caplen);
}

void cut_output_to_whole_records(pcap_dumper_t* dumper) {
  if (!output_created) return;
  int saved_errno = errno;
  FILE* stream = pcap_dump_file(dumper);
  // Written in order from the start, so the offset is what reached the file.
  off_t written = lseek(fileno(stream), 0, SEEK_CUR);
  if (written >= 0) {
    auto end = static_cast<off_t>(last_record_end_within(static_cast<uint64_t>(written)));
    int result = ftruncate(fileno(stream), end);
    static_cast<void>(result);  // a file that cannot be cut stays as it is; the run fails anyway
  }
  __fpurge(stream);
  errno = saved_errno;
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
