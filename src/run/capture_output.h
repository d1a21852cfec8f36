// Where the run's output goes: standard output, arranged once after the
// command line, and the -O capture file, which this unit alone opens, writes,
// cuts back after a failed write, completes and closes. Both are written
// through streams whose waits a terminating signal cuts short when they may
// wait on another process (run/waits.h).
#pragma once

#include <pcap/pcap.h>

// Arranges standard output for the run, before the run writes to it: with
// -O - the capture takes standard output as the run found it, and standard
// output becomes a second descriptor of standard error, so that the text
// pavex prints goes there unchanged. Then, for the descriptor that standard
// output finally is: a pipe, FIFO, socket or terminal is written through a
// waiting stream; a terminal or -l gets line buffering, anything else a large
// full buffer. Ends the run with status 255 when the descriptors cannot be
// arranged.
void arrange_standard_output();

// Whether the -O file of the command line names the capture file that -I
// reads, as far as a look at the path can tell now: the check that the run
// makes before it prints anything. open_capture_output makes the exact one.
bool output_names_input();

// Opens the -O file at path ("-" is standard output) for the reported
// packets of capture, and writes its file header. A file that pavex creates
// is opened without truncation first, so that the file opened can be
// compared with the input (by device and inode) before it is emptied.
// Returns the dump handle, or none: with *is_input set when the file is the
// input file, otherwise with the reason in error_text ("<path>: <reason>"
// for a path that cannot be opened, otherwise libpcap's own text). A FIFO
// without a reader waits for one, and a terminating signal ends the wait;
// then none, with errno EINTR.
pcap_dumper_t* open_capture_output(pcap_t* capture, const char* path, char* error_text,
                                   bool* is_input);

// Writes the record of a packet to the -O file and keeps where it ends.
// Returns false when a record was lost (this one or an earlier buffered
// one), with errno still set by the failed write: the run must end.
bool write_capture_record(const struct pcap_pkthdr* header, const u_char* frame);

// After a write to the -O file failed with error: records the first such
// failure, cuts a file that pavex created back to the end of the last record
// that reached it whole (so that it stays a readable capture of the records
// before) and drops what its stream still buffers, then says so on standard
// error, except for a reader that went away (EPIPE) or one given up after a
// terminating signal: they end the run silently. Keeps errno.
void capture_output_failed(int error);

// The status of a run that would end with status, given what became of the
// -O file: a reader that went away gives SIGPIPE's status, a reader given up
// after a signal leaves the signal's, any other lost record makes the run a
// failure (-1).
int capture_output_status(int status);

// Writes out what the -O file still buffers, so that a failure shows before
// the file is closed (closing it cannot report one). Returns false, after
// capture_output_failed, when records were lost.
bool complete_capture_output();

// Closes the -O file, if open.
void close_capture_output();
