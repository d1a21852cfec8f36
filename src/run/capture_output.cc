// Standard output and the -O capture file.
#include "run/capture_output.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/capture_files.h"
#include "run/finish.h"
#include "run/messages.h"
#include "run/run_settings.h"
#include "run/waits.h"

namespace {

// Sizes of the stdio buffers: the output capture and standard output are
// written in blocks of 256 KiB and 64 KiB. The buffers are static: the run
// opens each stream once, and static storage costs nothing until it is used.
constexpr size_t kOutputBufferSize = 256 << 10;
constexpr size_t kStdoutBufferSize = 64 << 10;
char output_buffer[kOutputBufferSize];
char stdout_buffer[kStdoutBufferSize];

// Once a terminating signal has come, a reader that takes nothing for this
// long is given up. The reader of the text gets a second; a reader of the
// capture gets more, since the tools that read a capture from a FIFO or a
// pipe (tshark, wireshark) take over a second to start reading.
constexpr int kTextReaderGraceMs = 1000;
constexpr int kCaptureReaderGraceMs = 3000;

// Standard output as the run found it, once -O - has taken it; -1 before.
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
// Whether the -O file is a pipe or FIFO, whose stream hands it whole records
// only: each record then starts in a buffer that holds it whole.
bool output_is_pipe = false;

// The error number of the first failed write of the -O file, or 0.
int dump_error = 0;

void count_record_end(uint64_t end) {
  record_ends[records_counted % kRecordEnds] = end;
  ++records_counted;
}

// The end of the last counted record that lies within size bytes, or 0. The
// ends kept grow from the oldest to the newest, so a binary search finds it.
uint64_t last_record_end_within(uint64_t size) {
  uint64_t kept = records_counted < kRecordEnds ? records_counted : kRecordEnds;
  // The i-th newest end, for i from 1 to kept.
  auto nth_newest = [](uint64_t i) { return record_ends[(records_counted - i) % kRecordEnds]; };
  uint64_t low = 1;
  uint64_t high = kept + 1;  // the first i whose end lies within size is in [low, high)
  while (low < high) {
    uint64_t middle = low + (high - low) / 2;
    if (nth_newest(middle) <= size) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low <= kept ? nth_newest(low) : 0;
}

bool is_dash(const char* path) {
  return path[0] == '-' && path[1] == '\0';
}

// Whether the -O file's records stopped because its reader was given up
// after a terminating signal: what it did not take is lost, and the run ends
// by the signal, as for the reader of the text.
bool reader_given_up() {
  return dump_error == EAGAIN && pending_signal != 0;
}

// Cuts a file that pavex created back to the end of the last record that
// reached it whole, and drops what the stream still buffers, so that closing
// it writes nothing more.
void cut_to_whole_records() {
  FILE* stream = pcap_dump_file(run.dumper);
  if (output_created) {
    // Written in order from the start, so the offset is what reached the file.
    off_t written = lseek(fileno(stream), 0, SEEK_CUR);
    if (written >= 0) {
      auto end = static_cast<off_t>(last_record_end_within(static_cast<uint64_t>(written)));
      int result = ftruncate(fileno(stream), end);
      static_cast<void>(result);  // a file that cannot be cut stays as it is; the run fails anyway
    }
  }
  __fpurge(stream);
}

// A write stream on fd; one that may wait for its reader (a pipe, a FIFO, a
// socket) ends its waits on a terminating signal, and writes whole records
// into a pipe.
FILE* stream_for_writing(int fd) {
  return may_wait_to_write(fd)
             ? open_waiting_output(fd, kCaptureReaderGraceMs, last_record_end_within)
             : fdopen(fd, "wb");
}

// libpcap writes each record with two fwrite calls, and each call would take
// and release the stream's lock; with one thread there is nothing to lock
// against, and the locking cost as much as the copying.
void take_over_locking(FILE* stream) {
  __fsetlocking(stream, FSETLOCKING_BYCALLER);
}

void close_keeping_errno(int fd) {
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
}

void describe_open_failure(char* error_text, const char* path) {
  int saved_errno = errno;
  snprintf(error_text, PCAP_ERRBUF_SIZE, "%s: %s", path, strerror(saved_errno));
  errno = saved_errno;
}

}  // namespace

void arrange_standard_output() {
  // isatty sets errno for anything but a terminal; messages printed later
  // with perror must not show that.
  int saved_errno = errno;
  if (run.output_path != nullptr && is_dash(run.output_path)) {
    capture_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (capture_stdout < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      perror(msg::kStandardOutputName);
      finish_run(kStatusStartupFailed);
    }
  }
  // From here on descriptor 1 is what the text is written to. -l has asked
  // stdio for line buffering already, which the stream keeps.
  bool line_buffered = __flbf(stdout) != 0 || isatty(STDOUT_FILENO) != 0;
  // A reader that stops reading, or a terminal that stops taking output,
  // must not hold a run that a signal ends.
  if (may_wait_to_write(STDOUT_FILENO)) {
    FILE* waiting = open_waiting_output(STDOUT_FILENO, kTextReaderGraceMs);
    if (waiting != nullptr) stdout = waiting;
  }
  setvbuf(stdout, stdout_buffer, line_buffered ? _IOLBF : _IOFBF, sizeof stdout_buffer);
  errno = saved_errno;
}

bool output_names_input() {
  if (run.output_path == nullptr) return false;
  struct stat status = {};
  int result =
      is_dash(run.output_path) ? fstat(capture_stdout, &status) : stat(run.output_path, &status);
  return result == 0 && is_input_file(status);
}

pcap_dumper_t* open_capture_output(pcap_t* capture, const char* path, char* error_text,
                                   bool* is_input) {
  *is_input = false;
  bool to_stdout = is_dash(path);
  int fd = to_stdout ? capture_stdout : open_for_writing(path);
  if (fd < 0) {
    describe_open_failure(error_text, path);
    return nullptr;
  }
  // The file opened is compared, not the path, which may have changed since
  // it was looked at; only then is a regular file emptied.
  struct stat status = {};
  if (fstat(fd, &status) == 0 && is_input_file(status)) {
    if (!to_stdout) close(fd);
    *is_input = true;
    return nullptr;
  }
  if (!to_stdout && S_ISREG(status.st_mode) && ftruncate(fd, 0) != 0) {
    describe_open_failure(error_text, path);
    close_keeping_errno(fd);
    return nullptr;
  }
  FILE* stream = stream_for_writing(fd);
  if (stream == nullptr) {
    describe_open_failure(error_text, path);
    if (!to_stdout) close_keeping_errno(fd);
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
  output_is_pipe = S_ISFIFO(status.st_mode);
  count_record_end(sizeof(struct pcap_file_header));
  return dumper;
}

bool write_capture_record(const struct pcap_pkthdr* header, const u_char* frame) {
  FILE* stream = pcap_dump_file(run.dumper);
  size_t record_size = kRecordHeaderSize + header->caplen;
  // Into a pipe, the buffer is written out before a record that would not
  // fit in it, so that what the stream is given to write ends with a whole
  // record; a record longer than the buffer, which the stream is given in
  // pieces, is written out as soon as it is whole.
  bool in_pieces = output_is_pipe && record_size > __fbufsize(stream);
  if (output_is_pipe && __fpending(stream) + record_size > __fbufsize(stream)) {
    fflush_unlocked(stream);
  }
  pcap_dump(reinterpret_cast<u_char*>(run.dumper), header, frame);
  count_record_end(record_ends[(records_counted - 1) % kRecordEnds] + record_size);
  if (in_pieces) fflush_unlocked(stream);
  return ferror_unlocked(stream) == 0;
}

void capture_output_failed(int error) {
  if (dump_error != 0 || run.dumper == nullptr) return;
  int saved_errno = errno;
  dump_error = error != 0 ? error : EIO;
  cut_to_whole_records();
  // A reader of the capture that went away is the SIGPIPE case, without a
  // message, as for a reader of the text; so is one given up after a signal.
  if (dump_error != EPIPE && !reader_given_up()) {
    fprintf(stderr, msg::kWriteFailed, run.output_path, strerror(dump_error));
  }
  errno = saved_errno;
}

int capture_output_status(int status) {
  if (dump_error == 0) return status;
  if (dump_error == EPIPE) return status == 0 ? SIGPIPE : status;
  if (reader_given_up()) return status == 0 ? pending_signal : status;
  return status < 0 ? status : kStatusWriteFailed;
}

bool complete_capture_output() {
  if (run.dumper == nullptr) return true;
  errno = 0;
  if (pcap_dump_flush(run.dumper) == 0 && !ferror(pcap_dump_file(run.dumper))) return true;
  capture_output_failed(errno);
  return false;
}

void close_capture_output() {
  if (run.dumper == nullptr) return;
  pcap_dump_close(run.dumper);
  run.dumper = nullptr;
}
