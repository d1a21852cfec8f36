// Reads, writes and opens that may wait for another process: a pipe or FIFO
// that is idle, a FIFO without a reader yet, a reader that stopped reading.
// A terminating signal must still end the run while pavex waits there, so
// these calls wait in a way that the signal's handler cuts short, without the
// race of a signal that arrives just before the wait begins.
#pragma once

#include <sys/types.h>

#include <cstdio>

// Reads up to size bytes from fd, waiting until fd has something to give.
// Returns what read returns, or -1 with errno EINTR when a terminating signal
// arrived before anything could be read. Other signals do not end the wait.
ssize_t read_when_ready(int fd, void* buffer, size_t size);

// Opens path for writing as fopen(path, "wb") does (created with mode 0666
// less the umask, truncated). When path is a FIFO without a reader, the open
// waits for one, and a terminating signal ends that wait: then -1 with errno
// EINTR. Returns the descriptor, or -1 with errno set.
int open_for_writing(const char* path);

// Whether writes to fd may wait on another process: fd is a pipe, a FIFO or
// a socket.
bool may_wait_to_write(int fd);

// A write-only stream on fd, which may_wait_to_write, for stdio to buffer:
// until a terminating signal, its writes wait for the reader as plain writes
// do; after one, they go on only while the reader takes something at least
// once a second, and otherwise fail with errno EAGAIN (so do all later
// writes), since a reader that stopped reading would hold the run forever.
// Closing the stream closes fd. Returns none, with errno set, when the stream
// cannot be made; at most two such streams exist in a run.
FILE* open_waiting_output(int fd);

// For the handlers of the terminating signals, on the first of them: makes
// every wait above end. Async-signal-safe; keeps errno.
void cut_waits_short();

// Gives the descriptors of open_waiting_output back the blocking mode that
// cut_waits_short took from them, so that no other process sharing them
// (a shell, the rest of a pipeline) finds them changed. For the end of the
// run, after the last write.
void restore_blocking_outputs();
