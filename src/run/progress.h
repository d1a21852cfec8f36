// The progress meter of --progress on standard error. On a terminal it is one
// line, redrawn at most four times a second as packets arrive; elsewhere (a
// log file, a pipe) a plain line at most every ten seconds, and a last one at
// the end. For a capture file it shows the bytes read of the file (the
// compressed bytes of a compressed one), the packets, the matches and an
// estimate of the time left; for a live capture or a pipe, the bytes read
// from the pipe, the packets and their rate, the matches and, live, the
// drops. Standard output is never touched. Any text written to standard
// error through stdio while the meter shows starts on a line of its own.
#pragma once

#include <cstddef>

// Sets the meter up for the capture source that has just been opened:
// input_fd is the descriptor the capture file is read from, or -1 for a live
// capture. A regular file is measured by its size and its read position.
void start_progress(int input_fd);

// Counts one packet delivered by the capture, and redraws the meter when it
// is due. Allocates nothing.
void progress_packet();

// Counts bytes read from the capture's descriptor when it is a pipe or
// another stream that has no size. Safe on any thread; allocates nothing.
void count_input_bytes(size_t count);

// Draws the meter a last time, when it has been shown or has counted
// packets, and ends its line; does nothing when the meter was never set up,
// or a second time.
void end_progress();
