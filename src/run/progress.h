// The progress meter of --progress: one line on standard error, redrawn at
// most four times a second as packets arrive. For a capture file it shows the
// bytes read of the file (the compressed bytes of a compressed one), the
// packets, the matches and an estimate of the time left; for a live capture
// or a pipe, the packets and their rate, the matches and, live, the drops.
// Standard output is never touched. Any text written to standard error
// through stdio while the meter shows starts on a line of its own.
#pragma once

// Sets the meter up for the capture source that has just been opened:
// input_fd is the descriptor the capture file is read from, or -1 for a live
// capture. A regular file is measured by its size and its read position.
void start_progress(int input_fd);

// Counts one packet delivered by the capture, and redraws the meter when it
// is due. Allocates nothing.
void progress_packet();

// Draws the meter a last time, when it has been shown, and ends its line;
// does nothing when the meter was never set up, or a second time.
void end_progress();
