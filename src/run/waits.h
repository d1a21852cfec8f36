// Reads, writes and opens that may wait for another process: a pipe or FIFO
// that is idle, a FIFO without a reader yet, a reader that stopped reading, a
// terminal that stopped taking output. A terminating signal must still end
// the run while pavex waits there, so these calls wait in a way that the
// signal's handler cuts short, without the race of a signal that arrives just
// before the wait begins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Reads up to size bytes from fd, waiting until fd has something to give.
// Returns what read returns, or -1 with errno EINTR when a terminating signal
// arrived before anything could be read. Other signals do not end the wait.
ssize_t read_when_ready(int fd, void* buffer, size_t size);

// Opens path for writing as open(path, O_WRONLY | O_CREAT, 0666) does, but
// without truncating it, so that the caller can see what it opened before it
// destroys anything. A FIFO without a reader is opened once one comes, tried
// again between short waits; a terminating signal ends those: then -1 with
// errno EINTR. The descriptor returned is blocking and close-on-exec.
// Returns -1 with errno set on failure.
int open_for_writing(const char* path);

// Whether writes to fd may wait on another process: fd is a pipe, a FIFO, a
// socket or a terminal.
bool may_wait_to_write(int fd);

// A write-only stream on fd, which may_wait_to_write, for stdio to buffer:
// until a terminating signal, its writes wait for the reader as plain writes
// do; after one, they go on only while the reader takes something at least
// once every grace_ms (and not past the deadline of limit_output_waits), and
// otherwise fail with errno EAGAIN (so do all later writes), since a reader
// that stopped reading would hold the run forever. fd's file status flags are
// recorded as found, for restore_outputs. Closing the stream closes fd.
// Returns none, with errno set, when the stream cannot be made; at most two
// such streams exist in a run.
//
// A stream of records gives record_end_within, which returns the end of the
// last whole record written to the stream that lies within the first size
// bytes it took (0 when none is known). On a pipe or FIFO such a stream hands
// the pipe whole records only, never more than the pipe surely takes at once,
// so that a reader given up, or one that stopped reading while the stream
// waits, is left with whole records. A record that reaches the stream in
// pieces (one longer than stdio's buffer) is held back until it is whole;
// only a record longer than the pipe holds, or than 256 KiB and its header,
// is written as it comes.
FILE* open_waiting_output(int fd, int grace_ms,
                          uint64_t (*record_end_within)(uint64_t size) = nullptr);

// For the handlers of the terminating signals, on the first of them: makes
// every wait above end. Async-signal-safe; keeps errno.
void cut_waits_short();

// From now on, a write of open_waiting_output that waits for its reader gives
// the reader up once ms have passed, however steadily it reads: a live
// capture's last reports must not hold the run beyond its read time-out.
void limit_output_waits(int ms);

// The milliseconds left before the deadline of limit_output_waits (0 once it
// has passed), or INT_MAX without one.
int output_wait_left_ms();

// Gives the descriptors of open_waiting_output back the file status flags
// they had when the run found them, so that no other process sharing them (a
// shell, the rest of a pipeline) finds them changed. For the end of the run,
// after the last write, with the terminating signals held back.
void restore_outputs();
