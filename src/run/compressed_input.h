// Compressed captures. Captures are often kept compressed as they rotate; a
// capture compressed with gzip, bzip2, xz, zstd or lz4 (frame format) is
// recognised by its first bytes, never by its name, and read through a stream
// that yields the decompressed bytes, so that libpcap reads it as it reads
// any capture file and the rest of the program never learns the difference.
//
// Decompression goes straight into the buffer of the returned stream, through
// the codec libraries themselves, each with its integrity checks on. Its
// buffers are allocated once, when the stream is opened.
#pragma once

#include <cstdio>

// Returns the stream to hand libpcap for the capture in file, which nothing
// has read from yet: file itself for an uncompressed regular file (its first
// bytes are looked at without being consumed); for a compressed capture, a
// stream of the decompressed bytes; for anything else (a pipe, a device), a
// stream that gives the bytes looked at again and then the rest of file.
// Returns none when that stream cannot be set up, with errno set. A stream
// other than file closes file when it is closed (standard input excepted).
// path names the input in the line of print_capture_stream_failure and must
// stay valid for the run.
//
// A decompressing stream starts by giving a few bytes per read, so that
// reading the capture's header decompresses little more than the header
// itself; capture_header_read lifts that.
FILE* open_capture_stream(FILE* file, const char* path);

// Says that libpcap has read the capture's header: from now on each read of
// the compressed capture's stream fills as much as it is asked for.
void capture_header_read();

// Returns true iff the compressed capture's stream failed: damaged, cut
// short, or unreadable. A stream that is still open and has not failed is
// first decompressed on, but only as far as the compressed bytes already
// read allow (never waiting for more) and by a bounded amount, since a
// damaged stream may yield wrong bytes until a check at the end of a block or
// frame finds them out; a terminating signal cuts that short. The verdict
// stays after the stream is closed. False when the capture is not compressed.
bool check_capture_stream();

// Writes the line (with its newline) saying why the compressed capture's
// stream failed, whole, to out. Call it only when check_capture_stream said
// the stream failed.
void print_capture_stream_failure(FILE* out);
