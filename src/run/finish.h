// The one way out of a run, and the handlers of the signals that end it.
//
// A signal that ends the run does not end it from inside its handler: the
// handler records the signal and breaks the capture loop, and the main flow
// then calls finish_run with the signal's number at its next check point.
// That keeps stdio, malloc and libpcap out of signal context while the output
// lines, their order and the exit status stay those of the exit path.
#pragma once

#include <pcap/pcap.h>
#include <signal.h>

// Number of the first terminating signal that arrived, or 0.
extern volatile sig_atomic_t pending_signal;

// Set when a terminating signal comes after the first: the run ends at once,
// without waiting for the last reports to be taken.
extern volatile sig_atomic_t repeated_signal;

// Installs the handlers of SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGTERM and
// SIGHUP (which end the run; the last two unless ignored from the start) and
// of SIGWINCH (which re-reads the terminal width), and ignores SIGXFSZ.
void install_signal_handlers();

// Publishes the open capture (or none) to the handlers, which break its loop.
void watch_capture(pcap_t* capture);

// Whether a packet stamped stamp (by the kernel, as it arrived) came after
// the first terminating signal.
bool stamped_after_signal(const struct timeval& stamp);

// Ends the run through finish_run if a terminating signal has arrived.
void finish_if_signalled();

// Keeps error as the reason standard output failed, when it has failed and no
// reason is kept yet. Call it right after the write, with the errno that the
// write left: any later call may change errno.
void note_output_error(int error);

// Ends the run after a write to the -O file failed with error: the file is
// cut back to the last record that reached it whole, the failure is reported on standard error
// and the status is -1. A reader of the capture that went away (EPIPE) ends
// it as SIGPIPE does, with 13 and no message.
[[noreturn]] void finish_after_dump_error(int error);

// Ends the run after a write to standard output failed with error: with the
// status of a terminating signal already recorded, as the SIGPIPE case when
// the reader went away, and otherwise with the failure reported and -1.
// Returns instead, once a signal has come, while a live capture writes an -O
// file: the packets it received before the signal still go there, and the
// drain of the capture ends the run.
void finish_after_output_error(int error);

// Ends the process with status after the command line's own output (usage
// text, version line): standard output is written out first, and a failure
// to write it is handled as finish_run handles one. For the exits that come
// before any capture is open and so need nothing of finish_run.
[[noreturn]] void exit_after_output(int status);

// Prints the "exit" line and, for a live capture, the statistics (neither when
// quiet or for a negative status; no statistics either after a signal that
// came before the capture was open), releases the pattern, writes out
// standard output and the output file, closes the capture and the output
// file, and exits with status. Output that could not be written makes the
// status -1 (unless it is negative already) and is reported on standard
// error, except for a reader of standard output or of the -O capture that
// went away: that gives
// SIGPIPE's status, as does any terminating signal that arrives while the
// run would otherwise end with 0. A run that ends with the status of SIGTERM
// or SIGHUP ends by that signal instead of exiting. Never returns.
[[noreturn]] void finish_run(int status);
