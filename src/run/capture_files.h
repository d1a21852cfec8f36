// Opening the capture files a run reads (-I) and writes (-O), and the
// buffering of standard output. pavex owns these streams instead of letting
// libpcap open them, so that each gets a buffer large enough for a read or a
// write to move many records at once: libpcap's own opens leave stdio's
// default buffer of a few kilobytes, which makes the system calls, not the
// search, the cost of reading a large capture.
#pragma once

#include <pcap/pcap.h>

// Opens the capture file at path ("-" is standard input) for reading; a
// capture compressed with gzip, bzip2, xz, zstd or lz4 is read decompressed.
// A wait for the bytes of a pipe or FIFO ends when a terminating signal comes,
// and the open or the read fails then.
// Returns the handle, or none with the reason in error_text (for a path that
// cannot be opened "<path>: <reason>", with errno still set by the failed
// open; for a file that is no capture libpcap's own text; for a compressed
// stream that failed, see report_input_failure). The stream is closed with
// the handle.
pcap_t* open_capture_input(const char* path, char* error_text);

// After opening or reading the capture file failed: when the cause is a
// compressed stream that is damaged, cut short or unreadable, prints the
// line that says so on standard error and returns true. Otherwise returns
// false, and libpcap's text is the one to print. Call it while the capture
// handle is still open.
bool report_input_failure();

// Opens the capture file at path ("-" is standard output) for the reported
// packets of capture, and writes its file header. Returns the dump handle, or
// none with the reason in error_text ("<path>: <reason>" for a path that
// cannot be created, otherwise libpcap's own text). The stream is closed by
// pcap_dump_close.
pcap_dumper_t* open_capture_output(pcap_t* capture, const char* path, char* error_text);

// Gives standard output a large full buffer when it is not a terminal, so
// that reports reach a file or a pipe in few large writes; a pipe or socket
// is written through a stream whose waits a terminating signal cuts short
// (run/waits.h). Must run before anything is written to standard output; -l
// later switches to line buffering, and a terminal keeps stdio's own choice.
void buffer_standard_output();
