// Compressed captures: recognising the compression by its first bytes, the
// decode loop that drives a codec over the input, the thread that runs it
// beside the search, and the stream (fopencookie) that hands libpcap the
// decompressed bytes.
#include "run/compressed_input.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "run/codecs.h"
#include "run/finish.h"
#include "run/messages.h"
#include "run/progress.h"
#include "run/waits.h"

namespace {

// The most bytes recognition looks at: a magic number (xz's is the longest),
// or a skippable frame's magic and length. The block of compressed input read
// at a time. The most bytes one read gives until libpcap has read the
// capture's header (a classic pcap header's size; pcapng's first blocks come
// in several such pieces). The most bytes a drain decompresses past what the
// stream gave, in pieces of kDrainPiece.
constexpr size_t kHeadSize = sizeof LookedAtBytes::bytes;
constexpr size_t kInputSize = 256 << 10;
constexpr size_t kHeaderPiece = 24;
constexpr size_t kDrainLimit = 4 << 20;
constexpr size_t kDrainPiece = 64 << 10;

// The decompression thread hands its output over in kSlots buffers of
// kSlotSize bytes: 1 MiB ahead of the search at most, unless the codec asks
// for larger handovers (gzip: 2 MiB). A codec whose library
// decodes a larger unit whole before giving any of it (an lz4 block of up to
// 4 MiB) gets larger slots, together half such a unit: the thread then
// empties half the library's buffer into them at once and decodes the next
// unit while the search reads that half, instead of waiting for the search
// after every slot. (Three quarters of a unit measured no faster, with lz4's
// content checksum computed outside liblz4, and cost 1 MiB more peak memory.)
constexpr int kSlots = 4;
constexpr size_t kSlotSize = 256 << 10;

size_t slot_size(const codec::Codec& codec) {
  return std::max({kSlotSize, codec.least_handover, codec.held_output / 2 / kSlots});
}

// zstd and lz4 frames may be preceded by skippable frames (magic numbers
// 0x184D2A50 to 0x184D2A5F, then a 32-bit length), which carry no capture
// data: parallel compressors put one at the start. Recognition passes over
// at most this many of them before the first real frame.
constexpr uint32_t kSkippableMagic = 0x184D2A50;
constexpr uint32_t kSkippableMask = 0xFFFFFFF0;
constexpr int kSkippableFramesLooked = 64;

// Where the decode loop stands in the compressed stream.
enum class Phase {
  kInMember,        // inside a member or frame, or before the first
  kBetweenMembers,  // a member ended and nothing of a next one came yet
  kInPadding,       // zero bytes came after the last member
  kFinished,        // the stream ended cleanly
  kFailed,          // the stream failed
};

bool ended(Phase phase) {
  return phase == Phase::kFinished || phase == Phase::kFailed;
}

// Why the stream failed: the line's format and its parts after the input's
// name.
struct Failure {
  const char* format = nullptr;
  const char* codec = nullptr;
  char reason[160] = {};
  unsigned long long window = 0;  // with kZstdWindowTooLarge
};

struct Beside;

// A compressed capture being read: the file, its compressed bytes waiting to
// be decoded, the codec and its state, and how far the stream got.
struct Decoder {
  const codec::Codec* codec = nullptr;
  void* state = nullptr;
  FILE* file = nullptr;
  int fd = -1;
  uint8_t* input = nullptr;  // kInputSize bytes
  size_t input_length = 0;
  size_t input_position = 0;
  bool input_ended = false;  // the file gave its last byte
  Phase phase = Phase::kInMember;
  bool header_only = true;  // libpcap has not read the capture's header yet
  bool look_only = false;   // decode what was read, read nothing more
  uint64_t refills = 0;     // reads of the file that gave bytes or its end
  uint64_t produced = 0;    // decompressed bytes
  // The failure, and how far the stream had got when it failed.
  Failure failure;
  uint64_t failure_refills = 0;
  uint64_t failure_offset = 0;
  Beside* beside = nullptr;  // the decompression thread, while it runs
};

// A buffer of decompressed bytes, and the read of the file they came after.
// bytes is set up before the thread starts. A free slot is the thread's: it
// writes the bytes, and length and refills under the lock as it hands the
// slot over. A filled slot (count covers it) is the reader's alone until it
// hands it back under the lock; from then on the thread may fill it again.
struct Slot {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  uint64_t refills = 0;
};

// The decompression thread and the ring of slots it fills for the reader.
// The thread runs the decode loop on the decoder alone until it is stopped
// and joined (the reader looks at the decoder once the thread has set done:
// it touches it no more then). Every other field is marked by who may touch
// it while the thread runs.
struct Beside {
  // Set before the thread starts; only read until it is joined. The reader
  // waits for a filled slot on filled (a terminating signal ends that wait);
  // the thread's wait for input ends when wake is written.
  pthread_t thread = {};
  int filled = -1;
  int wake = -1;
  size_t slot_size = kSlotSize;
  uint8_t* memory = nullptr;

  // Under the lock, on both sides; but first, which only the reader changes,
  // it also reads without the lock.
  std::mutex lock;
  std::condition_variable room;  // a slot was freed, or the thread is to stop
  int first = 0;                 // the slot the reader takes from
  int count = 0;                 // filled slots from first on
  bool done = false;             // the thread filled its last slot: the stream ended or failed
  bool stop = false;

  // Either side, without the lock: stop, for the thread's wait for input.
  std::atomic<bool> stopping{false};

  // Each the thread's or the reader's by turns, as Slot says.
  Slot slots[kSlots];

  // The reader's alone: how much of the first slot it took, the read of the
  // file that the bytes it took last came after, and the end of those bytes
  // in the decompressed stream.
  size_t first_taken = 0;
  uint64_t taken_refills = 0;
  uint64_t taken_offset = 0;
};

// The run reads one capture: its decoder while the stream is open, and the
// reason its stream failed.
const char* input_path = "";
Decoder* active_decoder = nullptr;
bool stream_failed = false;
Failure failure;
bool one_thread_only = false;

using codec::create;
using codec::destroy;

uint32_t little_endian_32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The cores this process may run on.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// The failure becomes the run's: only the thread that reads the stream
// (libpcap's) calls this.
void publish_failure(const Decoder& d) {
  stream_failed = true;
  failure = d.failure;
}

void fail(Decoder& d, const char* format, const char* reason, unsigned long long window = 0) {
  d.phase = Phase::kFailed;
  d.failure.format = window != 0 ? msg::kZstdWindowTooLarge : format;
  d.failure.codec = d.codec->name;
  d.failure.window = window;
  snprintf(d.failure.reason, sizeof d.failure.reason, "%s", reason);
  d.failure_refills = d.refills;
  d.failure_offset = d.produced;
  // Decoding in the reading thread, the failure is found where it is read;
  // the decompression thread's is judged when the reader meets it.
  if (d.beside == nullptr) publish_failure(d);
}

// The decompression thread's wait for input: false when it is to stop.
bool input_ready_beside(const Beside& b, int fd) {
  struct pollfd waits[2] = {{fd, POLLIN, 0}, {b.wake, POLLIN, 0}};
  while (!b.stopping.load()) {
    if (poll(waits, 2, -1) > 0) return (waits[1].revents & POLLIN) == 0;
    if (errno != EINTR) return true;  // the read meets whatever is wrong
  }
  return false;
}

// Reads the next block of the file. False, with nothing read, when the
// decompression thread is to stop.
bool refill(Decoder& d) {
  ssize_t count;
  if (d.beside == nullptr) {
    // A wait for the bytes of a pipe ends with EINTR when a terminating
    // signal comes.
    count = read_when_ready(d.fd, d.input, kInputSize);
  } else {
    if (!input_ready_beside(*d.beside, d.fd)) return false;
    do {
      count = read(d.fd, d.input, kInputSize);
    } while (count < 0 && errno == EINTR);
  }
  ++d.refills;
  if (count > 0) count_input_bytes(static_cast<size_t>(count));
  if (count < 0) {
    fail(d, msg::kUnreadableStream, strerror(errno));
    return true;
  }
  d.input_length = static_cast<size_t>(count);
  d.input_position = 0;
  d.input_ended = count == 0;
  return true;
}

// Between members: passes over zero bytes where the format allows them as
// padding at the end.
void pass_padding(Decoder& d) {
  if (d.phase != Phase::kBetweenMembers && d.phase != Phase::kInPadding) return;
  if (!d.codec->zero_padding) return;
  while (d.input_position < d.input_length && d.input[d.input_position] == 0) {
    ++d.input_position;
    d.phase = Phase::kInPadding;
  }
}

// Decompresses up to room bytes into out, reading more of the file only
// while nothing came out yet. Returns the count, 0 at the clean end of the
// stream (or, looking only, at the end of what was read; or when the
// decompression thread is to stop), or -1 (errno EIO) once it failed. Bytes
// decoded before a failure are returned first; the failure comes with the
// next call.
ssize_t decompress(Decoder& d, uint8_t* out, size_t room) {
  if (d.header_only) room = std::min(room, kHeaderPiece);
  size_t made = 0;
  while (made < room && !ended(d.phase)) {
    pass_padding(d);
    if (d.input_position == d.input_length && !d.input_ended) {
      // What is decoded goes out before a read that may have to wait.
      if (d.look_only || made > 0 || !refill(d)) break;
      continue;
    }
    bool finish = d.input_ended;
    if (d.phase == Phase::kInPadding && !finish) {
      fail(d, msg::kDamagedStream, msg::kTrailingGarbage);
      break;
    }
    if (finish && d.phase != Phase::kInMember) {
      d.phase = Phase::kFinished;
      break;
    }
    codec::Call call;
    call.in = d.input + d.input_position;
    call.in_length = d.input_length - d.input_position;
    call.out = out + made;
    call.room = room - made;
    call.finish = finish;
    codec::Step step = d.codec->decode(d.state, call);
    d.input_position += call.in_taken;
    made += call.produced;
    d.produced += call.produced;
    if (step == codec::Step::kDamaged) {
      fail(d, msg::kDamagedStream, call.reason);
    } else if (step == codec::Step::kUnreadable) {
      fail(d, msg::kUnreadableStream, call.reason != nullptr ? call.reason : "", call.window);
    } else if (step == codec::Step::kMemberEnd) {
      d.phase = Phase::kBetweenMembers;
    } else if (call.produced > 0 || call.in_taken > 0) {
      d.phase = Phase::kInMember;
    } else if (finish) {
      fail(d, msg::kDamagedStream, msg::kStreamCutShort);
    } else {
      // Input and room were both offered and nothing moved: a codec stuck
      // on its input would otherwise be asked again forever.
      fail(d, msg::kDamagedStream, msg::kCorruptData);
    }
  }
  if (made > 0) return static_cast<ssize_t>(made);
  if (d.phase == Phase::kFailed) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// The decompression thread: fills free slots until the stream ends or fails,
// or until it is stopped.
void* decode_beside(void* argument) {
  Decoder& d = *static_cast<Decoder*>(argument);
  Beside& b = *d.beside;
  for (;;) {
    int index;
    {
      std::unique_lock<std::mutex> held(b.lock);
      b.room.wait(held, [&b] { return b.count < kSlots || b.stop; });
      if (b.stop) break;
      index = (b.first + b.count) % kSlots;
    }
    Slot& slot = b.slots[index];
    ssize_t made = decompress(d, slot.bytes, b.slot_size);
    bool last = made <= 0 && ended(d.phase);
    {
      std::lock_guard<std::mutex> held(b.lock);
      if (made > 0) {
        slot.length = static_cast<size_t>(made);
        slot.refills = d.refills;
        ++b.count;
      }
      b.done = last;
    }
    uint64_t one = 1;
    ssize_t written = write(b.filled, &one, sizeof one);
    static_cast<void>(written);  // an eventfd takes it; the reader looks again anyway
    if (made <= 0) break;        // ended, failed, or stopped
  }
  return nullptr;
}

void release_beside(Beside* b) {
  if (b->filled >= 0) close(b->filled);
  if (b->wake >= 0) close(b->wake);
  free(b->memory);
  destroy(b);
}

// Starts the decompression thread for d; when it cannot be started, d goes on
// decoding in the reading thread. The thread takes no signals: they are all
// the reading thread's, whose waits they cut short.
void start_beside(Decoder& d) {
  Beside* b = create<Beside>();
  if (b == nullptr) return;
  b->slot_size = slot_size(*d.codec);
  b->memory = static_cast<uint8_t*>(malloc(kSlots * b->slot_size));
  b->filled = eventfd(0, EFD_CLOEXEC);
  b->wake = eventfd(0, EFD_CLOEXEC);
  if (b->memory == nullptr || b->filled < 0 || b->wake < 0) {
    release_beside(b);
    return;
  }
  for (int i = 0; i < kSlots; ++i) b->slots[i].bytes = b->memory + i * b->slot_size;
  b->taken_refills = d.refills;
  b->taken_offset = d.produced;
  d.beside = b;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int result = pthread_create(&b->thread, nullptr, decode_beside, &d);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (result != 0) {
    d.beside = nullptr;
    release_beside(b);
  }
}

// Where the reader stood when the decompression thread was stopped.
struct Taken {
  uint64_t refills = 0;
  uint64_t offset = 0;
};

// Stops the decompression thread and waits for it: it ends the decoding step
// it is in, or its wait for input or for a free slot, at once. The decoder is
// the reading thread's again, where the thread left it; what the slots held
// is dropped.
Taken stop_beside(Decoder& d) {
  Beside* b = d.beside;
  {
    std::lock_guard<std::mutex> held(b->lock);
    b->stop = true;
  }
  b->stopping.store(true);
  b->room.notify_all();
  uint64_t one = 1;
  ssize_t written = write(b->wake, &one, sizeof one);
  static_cast<void>(written);  // the flag alone stops a thread not waiting for input
  pthread_join(b->thread, nullptr);
  Taken taken = {b->taken_refills, b->taken_offset};
  d.beside = nullptr;
  release_beside(b);
  return taken;
}

// The reading side of the decompression thread: gives what the filled slots
// hold, up to size bytes, waiting for the thread only while it has nothing.
// Like a read decoded in the reading thread, one read never gives bytes of
// two blocks of the file: where the next slot was decoded from a later block,
// the read ends. Where the reader stands when a damaged record stops libpcap
// then does not depend on how far the thread had got, and neither does
// whether damage further on is within the drain's reach.
ssize_t read_beside(Decoder& d, uint8_t* out, size_t size) {
  Beside& b = *d.beside;
  size_t copied = 0;
  for (;;) {
    int count;
    bool done;
    {
      std::lock_guard<std::mutex> held(b.lock);
      count = b.count;
      done = b.done;
    }
    // The filled slots are the reader's until it hands them back.
    while (count > 0 && copied < size) {
      Slot& slot = b.slots[b.first];
      size_t n = std::min(size - copied, slot.length - b.first_taken);
      memcpy(out + copied, slot.bytes + b.first_taken, n);
      copied += n;
      b.first_taken += n;
      b.taken_refills = slot.refills;
      b.taken_offset += n;
      if (b.first_taken < slot.length) break;
      b.first_taken = 0;
      --count;
      // Once handed back, the slot is the thread's, which may be filling it
      // again already: what the reader still needs of it is read before.
      uint64_t refills = slot.refills;
      {
        std::lock_guard<std::mutex> held(b.lock);
        b.first = (b.first + 1) % kSlots;
        --b.count;
      }
      b.room.notify_one();
      if (count > 0 && b.slots[b.first].refills != refills) break;
    }
    if (copied > 0) return static_cast<ssize_t>(copied);
    if (done) {
      if (d.phase != Phase::kFailed) return 0;
      publish_failure(d);
      errno = EIO;
      return -1;
    }
    uint64_t filled = 0;
    if (read_when_ready(b.filled, &filled, sizeof filled) < 0 && errno == EINTR) return -1;
  }
}

ssize_t read_compressed(void* cookie, char* buffer, size_t size) {
  Decoder& d = *static_cast<Decoder*>(cookie);
  auto* out = reinterpret_cast<uint8_t*>(buffer);
  return d.beside != nullptr ? read_beside(d, out, size) : decompress(d, out, size);
}

void release(Decoder* d) {
  if (d->beside != nullptr) stop_beside(*d);
  if (d->state != nullptr) d->codec->close(d->state);
  free(d->input);
  if (active_decoder == d) active_decoder = nullptr;
  destroy(d);
}

int close_compressed(void* cookie) {
  Decoder* d = static_cast<Decoder*>(cookie);
  FILE* file = d->file;
  release(d);
  return file == stdin ? 0 : fclose(file);
}

// A decompressing stream for file, whose first length bytes were already
// read into head (none when they were only looked at).
FILE* open_decompressing(FILE* file, const codec::Codec* codec, const uint8_t* head,
                         size_t length) {
  Decoder* d = create<Decoder>();
  if (d == nullptr) return nullptr;
  d->codec = codec;
  d->file = file;
  d->fd = fileno(file);
  d->input = static_cast<uint8_t*>(malloc(kInputSize));
  codec::Setup setup;
  setup.threads = one_thread_only ? 1 : usable_cores();
  if (d->input != nullptr) d->state = codec->open(setup);
  FILE* stream = nullptr;
  if (d->state != nullptr) {
    memcpy(d->input, head, length);
    d->input_length = length;
    stream = fopencookie(d, "r", {read_compressed, nullptr, nullptr, close_compressed});
  }
  if (stream == nullptr) {
    release(d);
    errno = ENOMEM;
    return nullptr;
  }
  active_decoder = d;
  return stream;
}

// The codec whose magic head begins with; after skippable frames, only one
// whose frames may follow them.
const codec::Codec* recognise(const uint8_t* head, size_t length, bool after_skippable) {
  for (size_t i = 0; i < codec::kCodecCount; ++i) {
    const codec::Codec& codec = codec::kCodecs[i];
    size_t needed = codec.magic_length + (codec.then_digit ? 1 : 0);
    if (length < needed || memcmp(head, codec.magic, codec.magic_length) != 0) continue;
    if (after_skippable && !codec.skippable) continue;
    if (codec.then_digit) {
      uint8_t digit = head[codec.magic_length];
      if (digit < '1' || digit > '9') continue;
    }
    return &codec;
  }
  return nullptr;
}

// The length of the skippable frame that head begins with, its own 8 bytes
// included; 0 when head begins no skippable frame.
uint64_t skippable_frame_length(const uint8_t* head, size_t length) {
  if (length < 8 || (little_endian_32(head) & kSkippableMask) != kSkippableMagic) return 0;
  return 8 + static_cast<uint64_t>(little_endian_32(head + 4));
}

// Reads up to kHeadSize bytes from fd, fewer only at its end or on an error
// (which the stream meets again on its next read).
size_t read_head(int fd, uint8_t* head) {
  size_t length = 0;
  while (length < kHeadSize) {
    ssize_t count = read_when_ready(fd, head + length, kHeadSize - length);
    if (count <= 0) break;
    count_input_bytes(static_cast<size_t>(count));
    length += static_cast<size_t>(count);
  }
  return length;
}

// Reads and drops count bytes of fd; false when it ends first.
bool skip_input(int fd, uint64_t count) {
  uint8_t scratch[16 << 10];
  while (count > 0) {
    ssize_t got = read_when_ready(fd, scratch,
                                  static_cast<size_t>(std::min<uint64_t>(count, sizeof scratch)));
    if (got <= 0) return false;
    count_input_bytes(static_cast<size_t>(got));
    count -= static_cast<uint64_t>(got);
  }
  return true;
}

// The stream for a regular file: looks at the first bytes from where the
// file stands, and past leading skippable frames, without moving it.
FILE* open_regular(FILE* file, int fd) {
  off_t at = lseek(fd, 0, SEEK_CUR);
  uint8_t head[kHeadSize];
  for (int frame = 0; at >= 0 && frame <= kSkippableFramesLooked; ++frame) {
    ssize_t count = pread(fd, head, sizeof head, at);
    if (count <= 0) break;
    uint64_t skip = skippable_frame_length(head, static_cast<size_t>(count));
    if (skip == 0) {
      const codec::Codec* codec = recognise(head, static_cast<size_t>(count), frame > 0);
      return codec == nullptr ? file : open_decompressing(file, codec, head, 0);
    }
    at += static_cast<off_t>(skip);
  }
  return file;
}

// The stream for anything that cannot be read twice. Leading skippable
// frames are read and dropped, as the codec would drop them; when no zstd or
// lz4 frame follows them, libpcap is given the first bytes, which it refuses.
FILE* open_unseekable(FILE* file, int fd, LookedAtBytes* looked) {
  looked->taken = true;
  looked->length = read_head(fd, looked->bytes);
  uint8_t head[kHeadSize];
  memcpy(head, looked->bytes, looked->length);
  size_t length = looked->length;
  for (int frame = 0; frame <= kSkippableFramesLooked; ++frame) {
    uint64_t skip = skippable_frame_length(head, length);
    if (skip == 0) {
      const codec::Codec* codec = recognise(head, length, frame > 0);
      if (codec != nullptr) return open_decompressing(file, codec, head, length);
      break;
    }
    if (!skip_input(fd, skip - length)) break;
    length = read_head(fd, head);
  }
  return file;
}

}  // namespace

FILE* open_capture_stream(FILE* file, const char* path, LookedAtBytes* looked) {
  input_path = path;
  stream_failed = false;
  failure = {};
  // Looking does not change the system error that libpcap's messages about
  // the file end with.
  int saved_errno = errno;
  int fd = fileno(file);
  struct stat info = {};
  if (fstat(fd, &info) != 0) {
    errno = saved_errno;
    return file;  // libpcap's own read meets whatever is wrong
  }
  FILE* stream = S_ISREG(info.st_mode) ? open_regular(file, fd) : open_unseekable(file, fd, looked);
  if (stream == nullptr) {
    errno = ENOMEM;
  } else {
    errno = saved_errno;
  }
  return stream;
}

void capture_header_read() {
  Decoder* d = active_decoder;
  if (d == nullptr) return;
  d->header_only = false;
  if (!one_thread_only && !ended(d->phase) && usable_cores() > 1) start_beside(*d);
}

void keep_decompression_in_one_thread() {
  one_thread_only = true;
}

bool drain_capture_stream_for_damage() {
  Decoder* d = active_decoder;
  if (d == nullptr || stream_failed) return stream_failed;
  int saved_errno = errno;
  // How far past what the stream gave the drain has decompressed, and whether
  // the decoder still stands within the input read when the stream gave its
  // last bytes.
  uint64_t drained = 0;
  bool within_reach = true;
  if (d->beside != nullptr) {
    // The thread decoded ahead of the reader. What it found counts as far as
    // a drain from the reader's place would have reached.
    Taken taken = stop_beside(*d);
    if (d->phase == Phase::kFailed) {
      within_reach = d->failure_refills == taken.refills &&
                     d->failure_offset - taken.offset < kDrainLimit + kDrainPiece;
    } else {
      within_reach = d->refills == taken.refills;
      drained = d->produced - taken.offset;
    }
  }
  if (within_reach && !ended(d->phase)) {
    d->look_only = true;
    d->header_only = false;
    uint8_t scratch[kDrainPiece];
    while (drained < kDrainLimit && pending_signal == 0) {
      ssize_t count = decompress(*d, scratch, sizeof scratch);
      if (count <= 0) break;
      drained += static_cast<uint64_t>(count);
    }
    d->look_only = false;
  }
  if (within_reach && d->phase == Phase::kFailed) publish_failure(*d);
  errno = saved_errno;
  return stream_failed;
}

void print_capture_stream_failure(FILE* out) {
  if (failure.format == msg::kZstdWindowTooLarge) {
    constexpr unsigned long long kMiB = 1 << 20;
    fprintf(out, failure.format, input_path, (failure.window + kMiB - 1) / kMiB,
            codec::kZstdWindowLimit / kMiB, input_path);
    return;
  }
  fprintf(out, failure.format, input_path, failure.codec, failure.reason);
}
