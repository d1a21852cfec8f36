// Compressed captures. Captures are often kept compressed as they rotate; a
// capture compressed with gzip, bzip2, xz, zstd or lz4 (frame format) is
// recognised by its first bytes, never by its name, and read through a stream
// that yields the decompressed bytes, so that libpcap reads it as it reads
// any capture file and the rest of the program never learns the difference.
//
// Decompression goes through the codec libraries themselves (run/codecs.h),
// each with its integrity checks on. Once libpcap has read the capture's
// header, and when the process may use more than one core, a thread of its
// own decompresses beside the search, a few buffers ahead of it. Its buffers
// are allocated once, when the stream is opened or the thread starts.
#pragma once

#include <cstddef>
#include <cstdio>

// The first bytes of an input that cannot be read twice (a pipe, a device),
// which recognition read and found no compressed capture in: they are to be
// given again before the rest of the input.
struct LookedAtBytes {
  unsigned char bytes[8] = {};
  size_t length = 0;
  bool taken = false;  // the input is not a regular file, and these were read from it
};

// Returns the stream to hand libpcap for the capture in file, which nothing
// has read from yet: for a compressed capture, a stream of the decompressed
// bytes; otherwise file itself (for an uncompressed regular file its first
// bytes are looked at without being consumed; for anything else looked says
// what was read). Returns none when the stream cannot be set up, with errno
// set. A stream other than file closes file when it is closed (standard input
// excepted). path names the input in the line of print_capture_stream_failure
// and must stay valid for the run. Reads the input: call it only after the
// privilege drop.
//
// A decompressing stream starts by giving a few bytes per read, so that
// reading the capture's header decompresses little more than the header
// itself; capture_header_read lifts that.
FILE* open_capture_stream(FILE* file, const char* path, LookedAtBytes* looked);

// Says that libpcap has read the capture's header: from now on each read of
// the compressed capture's stream fills as much as it is asked for, and the
// decompression may go on in a thread of its own.
void capture_header_read();

// Decompresses in the calling thread only, and xz with one thread: for a
// caller that must not start threads (the fuzz target). Call it before
// open_capture_stream.
void keep_decompression_in_one_thread();

// Returns true iff the compressed capture's stream failed: damaged, cut
// short, or unreadable. A stream that is still open and has not failed is
// first drained: decompressed on and dropped, but only as far as the
// compressed bytes already read allow (never waiting for more) and by at most
// 4 MiB past what the stream gave, since a damaged stream may yield wrong
// bytes until a check at the end of a block or frame finds them out; a
// terminating signal cuts that short. What the stream still held is lost, so
// call it only once the capture is read no more. The verdict stays after the
// stream is closed. False when the capture is not compressed.
bool drain_capture_stream_for_damage();

// Writes the line (with its newline) saying why the compressed capture's
// stream failed, whole, to out. Call it only when
// drain_capture_stream_for_damage said the stream failed.
void print_capture_stream_failure(FILE* out);
