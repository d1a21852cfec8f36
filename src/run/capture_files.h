// Opening the capture file a run reads (-I). pavex owns this stream instead
// of letting libpcap open it, so that it gets a buffer large enough for a
// read to move many records at once: libpcap's own open leaves stdio's
// default buffer of a few kilobytes, which makes the system calls, not the
// search, the cost of reading a large capture. The -O file and standard
// output are arranged in run/capture_output.h.
#pragma once

#include <pcap/pcap.h>
#include <sys/stat.h>

#include <cstdio>

// Opens the capture file at path ("-" is standard input) for reading, and
// reads nothing from it: opening is all that needs the identity the run
// started with, and the capture's bytes are read after the privilege drop.
// A FIFO without a writer yet does not hold the open. Returns the stream, or
// none with "<path>: <reason>" in error_text and errno still set by the
// failed open.
FILE* open_capture_source(const char* path, char* error_text);

// Reads the capture's header from source (from open_capture_source, for the
// same path); a capture compressed with gzip, bzip2, xz, zstd or lz4 is read
// decompressed. A wait for the bytes of a pipe or FIFO ends when a
// terminating signal comes, and the read fails then. Returns the handle, or
// none with the reason in error_text (libpcap's own text for a file that is
// no capture; for a compressed stream that failed, see report_input_failure),
// source then closed. The stream is closed with the handle.
pcap_t* read_capture_source(FILE* source, const char* path, char* error_text);

// After opening or reading the capture file failed, or a start-up step that
// depends on the capture's header did: when the cause is a compressed stream
// that is damaged, cut short or unreadable, prints the line that says so on
// standard error and returns true. Otherwise returns false, and the step's
// own text is the one to print. Call it while the capture handle is still
// open.
bool report_input_failure();

// Whether status (of fstat or stat) is that of the capture file that
// open_capture_source opened: the same regular file, by device and inode,
// under whatever name or link. Creating it for writing would destroy the
// input.
bool is_input_file(const struct stat& status);
