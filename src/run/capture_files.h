// Opening the capture files a run reads (-I) and writes (-O), and the
// buffering of standard output. pavex owns these streams instead of letting
// libpcap open them, so that each gets a buffer large enough for a read or a
// write to move many records at once: libpcap's own opens leave stdio's
// default buffer of a few kilobytes, which makes the system calls, not the
// search, the cost of reading a large capture.
#pragma once

#include <pcap/pcap.h>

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

// Whether path ("-" is standard output) is the capture file that
// open_capture_source opened: the same regular file, by device and inode, under
// whatever name or link. Creating it for writing would destroy the input.
bool output_is_input(const char* path);

// For -O -: the capture takes standard output as the run found it, and
// standard output becomes a second descriptor of standard error, so that the
// text pavex prints goes there unchanged. Must run before anything is written
// to standard output; -l stays in force, and a terminal gets line buffering.
// Returns false, with errno set, when the descriptors cannot be arranged.
bool give_standard_output_to_capture();

// Opens the capture file at path ("-" is standard output) for the reported
// packets of capture, and writes its file header. Returns the dump handle, or
// none with the reason in error_text ("<path>: <reason>" for a path that
// cannot be created, otherwise libpcap's own text). The stream is closed by
// pcap_dump_close.
pcap_dumper_t* open_capture_output(pcap_t* capture, const char* path, char* error_text);

// Writes the record of a packet to the -O capture (pcap_dump), and keeps
// where it ends in the file, which cut_output_to_whole_records needs.
void write_output_record(pcap_dumper_t* dumper, const struct pcap_pkthdr* header,
                         const u_char* frame);

// After a write to the -O file failed: cuts a file that pavex created back to
// the end of the last record that reached it whole (to its file header, or to
// nothing, if none did), so that it stays a readable capture of the records
// before, and drops what its stream still buffers, so that closing it writes
// nothing more. Standard output is left as it is. Keeps errno.
void cut_output_to_whole_records(pcap_dumper_t* dumper);

// Gives standard output a large full buffer when it is not a terminal, so
// that reports reach a file or a pipe in few large writes; a pipe or socket
// is written through a stream whose waits a terminating signal cuts short
// (run/waits.h). Must run before anything is written to standard output; -l
// later switches to line buffering, and a terminal keeps stdio's own choice.
void buffer_standard_output();
