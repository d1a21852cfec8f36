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
// path names the input in the lines of capture_stream_failure.
FILE* open_capture_stream(FILE* file, const char* path);

// The line (with its newline) saying why the compressed capture's stream
// failed: damaged, cut short, or unreadable. None when the capture is not
// compressed or its stream is intact. A stream that is still open and has not
// failed is first read to its end, since a damaged stream may yield wrong
// bytes until a check at the end of a frame finds them out; that reading
// stops early, with no verdict, when a terminating signal arrives. The text
// stays valid after the stream is closed.
const char* capture_stream_failure();
