// Compressed captures: recognising the compression by its first bytes, and
// the streams that hand libpcap the decompressed bytes (fopencookie).
#include "run/compressed_input.h"

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to name a frame's window
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "run/finish.h"
#include "run/messages.h"
#include "run/waits.h"

namespace {

// The most bytes recognition looks at: a magic number (xz's is the longest),
// or a skippable frame's magic and length. The block of compressed input read
// at a time. The most bytes one read gives until libpcap has read the
// capture's header (a classic pcap header's size; pcapng's first blocks come
// in several such pieces). The most bytes a check of the stream decompresses.
constexpr size_t kHeadSize = 8;
constexpr size_t kInputSize = 256 << 10;
constexpr size_t kHeaderPiece = 24;
constexpr size_t kCheckLimit = 4 << 20;

// zstd and lz4 frames may be preceded by skippable frames (magic numbers
// 0x184D2A50 to 0x184D2A5F, then a 32-bit length), which carry no capture
// data: parallel compressors put one at the start. Recognition passes over
// at most this many of them before the first real frame.
constexpr uint32_t kSkippableMagic = 0x184D2A50;
constexpr uint32_t kSkippableMask = 0xFFFFFFF0;
constexpr int kSkippableFramesLooked = 64;

// The window a zstd frame may ask for, the library's default limit, which
// zstd -d keeps too.
constexpr unsigned long long kZstdWindowLimit = 1ULL << 27;

// What one call of a codec's decode step came to.
enum class Step {
  kGoing,       // bytes went in or came out, or the codec waits for more input
  kMemberEnd,   // a gzip member, bzip2 stream, xz stream or zstd/lz4 frame ended
  kDamaged,     // the data is corrupt; reason says how
  kUnreadable,  // the codec cannot go on (memory, unsupported options)
};

// The state of a stream lives in memory from malloc, not from operator new:
// memory that cannot be had is a null pointer to report, not an exception.
template <typename T>
T* create() {
  void* memory = malloc(sizeof(T));
  return memory != nullptr ? new (memory) T : nullptr;
}
template <typename T>
void destroy(T* object) {
  object->~T();
  free(object);
}

struct Decoder;

// One compression format: its magic number, and its codec library behind
// three calls. decode reads from the decoder's input and writes up to room
// bytes to out, counting them in produced; finish says that no more input
// will come.
struct Codec {
  const char* name;
  const char* magic;
  size_t magic_length;
  bool then_digit;    // a block-size digit, '1' to '9', follows the magic
  bool skippable;     // skippable frames may come before the first frame
  bool zero_padding;  // zero bytes after the last member are padding, as its own tool takes them
  bool (*start)(Decoder& d);
  Step (*decode)(Decoder& d, uint8_t* out, size_t room, size_t* produced, bool finish);
  void (*stop)(Decoder& d);
};

// A compressed capture being read: the file, its compressed bytes waiting to
// be decoded, the codec's state, and how far the stream got.
struct Decoder {
  const Codec* codec = nullptr;
  FILE* file = nullptr;
  int fd = -1;
  uint8_t* input = nullptr;  // kInputSize bytes
  size_t input_length = 0;
  size_t input_position = 0;
  bool input_ended = false;      // the file gave its last byte
  bool between_members = false;  // a member ended and nothing of a next one came yet
  bool in_padding = false;       // zero bytes came after the last member
  bool finished = false;         // the stream ended cleanly
  bool failed = false;           // the stream failed
  bool header_only = true;       // libpcap has not read the capture's header yet
  bool look_only = false;        // decode what was read, read nothing more
  const char* reason = nullptr;  // set by decode with kDamaged or kUnreadable
  // zstd and lz4 return nothing from a call that ends in an error, however
  // much it decoded first. Each call is therefore offered only the input of
  // the unit (block, header, checksum) the library asks for next (hint), and
  // a call that filled its room, which may have left decoded bytes inside
  // the library, is followed by one that is offered no input.
  size_t hint = 0;
  bool output_pending = false;
  uint8_t frame_head[ZSTD_FRAMEHEADERSIZE_MAX] = {};  // the zstd frame's first bytes
  size_t frame_head_length = 0;
  unsigned long long window = 0;  // the window of a zstd frame beyond the limit
  z_stream zlib = {};
  bz_stream bzip = {};
  lzma_stream xz = LZMA_STREAM_INIT;
  ZSTD_DStream* zstd = nullptr;
  LZ4F_dctx* lz4 = nullptr;
};

// An uncompressed capture that cannot be read twice (a pipe): the bytes
// looked at to recognise it, given again before the rest of the file.
struct Replay {
  FILE* file = nullptr;
  int fd = -1;
  uint8_t head[kHeadSize] = {};
  size_t length = 0;
  size_t position = 0;
};

// Why the stream failed, kept past its close for the report: the line's
// format and its parts after the input's name.
struct Failure {
  const char* format = nullptr;
  const char* codec = nullptr;
  char reason[160] = {};
  unsigned long long window = 0;  // with kZstdWindowTooLarge
};

// The run reads one capture: its decoder while the stream is open, and the
// reason its stream failed.
const char* input_path = "";
Decoder* active_decoder = nullptr;
bool stream_failed = false;
Failure failure;

// The one place the capture file is read from. A wait for the bytes of a
// pipe ends with EINTR when a terminating signal comes.
ssize_t read_input(int fd, void* buffer, size_t size) {
  return read_when_ready(fd, buffer, size);
}

// The codec calls take counts of unsigned int.
unsigned int clamp_count(size_t count) {
  return static_cast<unsigned int>(std::min<size_t>(count, UINT_MAX));
}

uint32_t little_endian_32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The input to offer a zstd or lz4 call: what the library asked for (at least
// a byte), less the header of the unit after it, which the library asks for
// in advance and would read in the same call. header_size is that header's
// size; a hint no larger is a unit of its own.
size_t unit_offer(const Decoder& d, size_t header_size) {
  size_t wanted = d.hint > header_size ? d.hint - header_size : std::max<size_t>(d.hint, 1);
  return std::min(d.input_length - d.input_position, wanted);
}

// One call of a zstd or lz4 decoder on offer bytes of the input.
using UnitCall = Step (*)(Decoder& d, uint8_t* out, size_t room, size_t offer, size_t* produced);

// The decode step of zstd and lz4: first what an earlier call left decoded
// inside the library, if anything; else one unit of input.
Step decode_unit(Decoder& d, uint8_t* out, size_t room, size_t* produced, UnitCall call,
                 size_t header_size) {
  if (d.output_pending) {
    Step step = call(d, out, room, 0, produced);
    if (*produced > 0 || step != Step::kGoing) return step;
  }
  return call(d, out, room, unit_offer(d, header_size), produced);
}

// gzip (RFC 1952), with zlib. Every member's CRC-32 and length are checked.
bool start_gzip(Decoder& d) {
  return inflateInit2(&d.zlib, 15 + 16) == Z_OK;  // 32 KiB window, gzip wrapper
}

Step decode_gzip(Decoder& d, uint8_t* out, size_t room, size_t* produced, bool) {
  z_stream& z = d.zlib;
  z.next_in = d.input + d.input_position;
  z.avail_in = clamp_count(d.input_length - d.input_position);
  z.next_out = out;
  z.avail_out = clamp_count(room);
  unsigned int offered_in = z.avail_in;
  unsigned int offered_out = z.avail_out;
  int result = inflate(&z, Z_NO_FLUSH);
  d.input_position += offered_in - z.avail_in;
  *produced = offered_out - z.avail_out;
  switch (result) {
    case Z_STREAM_END:
      inflateReset(&z);  // a next member may follow
      return Step::kMemberEnd;
    case Z_OK:
    case Z_BUF_ERROR:
      return Step::kGoing;
    case Z_MEM_ERROR:
      d.reason = msg::kOutOfMemory;
      return Step::kUnreadable;
    default:
      d.reason = z.msg != nullptr ? z.msg : msg::kCorruptData;
      return Step::kDamaged;
  }
}

void stop_gzip(Decoder& d) {
  inflateEnd(&d.zlib);
}

// bzip2, with libbz2. Every block's and every stream's CRC is checked.
bool start_bzip2(Decoder& d) {
  return BZ2_bzDecompressInit(&d.bzip, 0, 0) == BZ_OK;
}

Step decode_bzip2(Decoder& d, uint8_t* out, size_t room, size_t* produced, bool) {
  bz_stream& b = d.bzip;
  b.next_in = reinterpret_cast<char*>(d.input + d.input_position);
  b.avail_in = clamp_count(d.input_length - d.input_position);
  b.next_out = reinterpret_cast<char*>(out);
  b.avail_out = clamp_count(room);
  unsigned int offered_in = b.avail_in;
  unsigned int offered_out = b.avail_out;
  int result = BZ2_bzDecompress(&b);
  d.input_position += offered_in - b.avail_in;
  *produced = offered_out - b.avail_out;
  if (result == BZ_OK) return Step::kGoing;
  if (result == BZ_STREAM_END) {
    // Parallel compressors write one stream per block: ready for the next.
    BZ2_bzDecompressEnd(&b);
    if (BZ2_bzDecompressInit(&b, 0, 0) == BZ_OK) return Step::kMemberEnd;
    result = BZ_MEM_ERROR;
  }
  if (result == BZ_MEM_ERROR) {
    d.reason = msg::kOutOfMemory;
    return Step::kUnreadable;
  }
  d.reason = msg::kCorruptData;
  return Step::kDamaged;
}

void stop_bzip2(Decoder& d) {
  BZ2_bzDecompressEnd(&d.bzip);
}

// xz, with liblzma. Concatenated streams and stream padding are read as one;
// the stream ends only once no more input comes (LZMA_FINISH).
bool start_xz(Decoder& d) {
  return lzma_stream_decoder(&d.xz, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
}

Step decode_xz(Decoder& d, uint8_t* out, size_t room, size_t* produced, bool finish) {
  lzma_stream& x = d.xz;
  x.next_in = d.input + d.input_position;
  x.avail_in = d.input_length - d.input_position;
  x.next_out = out;
  x.avail_out = room;
  lzma_ret result = lzma_code(&x, finish ? LZMA_FINISH : LZMA_RUN);
  d.input_position = d.input_length - x.avail_in;
  *produced = room - x.avail_out;
  switch (result) {
    case LZMA_STREAM_END:
      return Step::kMemberEnd;
    case LZMA_OK:
    case LZMA_BUF_ERROR:
      return Step::kGoing;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
      d.reason = msg::kOutOfMemory;
      return Step::kUnreadable;
    case LZMA_OPTIONS_ERROR:
      d.reason = msg::kUnsupportedOptions;
      return Step::kUnreadable;
    default:
      d.reason = msg::kCorruptData;
      return Step::kDamaged;
  }
}

void stop_xz(Decoder& d) {
  lzma_end(&d.xz);
}

// zstd, with libzstd. Frames follow each other and skippable frames are
// passed over; a frame's checksum is checked when the frame has one.
bool start_zstd(Decoder& d) {
  d.zstd = ZSTD_createDStream();
  return d.zstd != nullptr;
}

// Why a zstd frame cannot be read, from the library's error.
Step zstd_failure(Decoder& d, size_t result) {
  d.reason = ZSTD_getErrorName(result);
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_memory_allocation:
      d.reason = msg::kOutOfMemory;
      return Step::kUnreadable;
    case ZSTD_error_dictionary_wrong:
      d.reason = msg::kNeedsDictionary;
      return Step::kUnreadable;
    case ZSTD_error_frameParameter_windowTooLarge: {
      // Refused as zstd -d refuses it, naming the window the frame asks for.
      ZSTD_frameHeader header = {};
      if (ZSTD_getFrameHeader(&header, d.frame_head, d.frame_head_length) == 0 &&
          header.frameType == ZSTD_frame && header.windowSize > kZstdWindowLimit) {
        d.window = header.windowSize;
      }
      return Step::kUnreadable;
    }
    default:
      return Step::kDamaged;
  }
}

// One call of the zstd decoder, offered offer bytes of the input.
Step zstd_call(Decoder& d, uint8_t* out, size_t room, size_t offer, size_t* produced) {
  const uint8_t* from = d.input + d.input_position;
  ZSTD_inBuffer in = {from, offer, 0};
  ZSTD_outBuffer to = {out, room, 0};
  size_t result = ZSTD_decompressStream(d.zstd, &to, &in);
  // The frame's first bytes, kept for naming its window. A call that fails
  // says nothing of what it took; the header it failed on is all it was
  // offered.
  size_t taken = ZSTD_isError(result) ? offer : in.pos;
  size_t kept = std::min(taken, sizeof d.frame_head - d.frame_head_length);
  memcpy(d.frame_head + d.frame_head_length, from, kept);
  d.frame_head_length += kept;
  d.input_position += in.pos;
  *produced = to.pos;
  if (ZSTD_isError(result)) return zstd_failure(d, result);
  d.hint = result;
  d.output_pending = to.pos == room;
  if (result != 0) return Step::kGoing;
  d.frame_head_length = 0;
  return Step::kMemberEnd;
}

Step decode_zstd(Decoder& d, uint8_t* out, size_t room, size_t* produced, bool) {
  return decode_unit(d, out, room, produced, zstd_call, 3);  // a block's header is 3 bytes
}

void stop_zstd(Decoder& d) {
  ZSTD_freeDStream(d.zstd);
}

// lz4 frames, with liblz4. Frames follow each other and skippable frames are
// passed over; block and content checksums are checked when present.
bool start_lz4(Decoder& d) {
  return !LZ4F_isError(LZ4F_createDecompressionContext(&d.lz4, LZ4F_VERSION));
}

// One call of the lz4 decoder, offered offer bytes of the input.
Step lz4_call(Decoder& d, uint8_t* out, size_t room, size_t offer, size_t* produced) {
  size_t taken = offer;
  size_t made = room;
  size_t result = LZ4F_decompress(d.lz4, out, &made, d.input + d.input_position, &taken, nullptr);
  if (LZ4F_isError(result)) {
    *produced = 0;
    d.reason = LZ4F_getErrorName(result);
    return Step::kDamaged;
  }
  d.input_position += taken;
  *produced = made;
  d.hint = result;
  d.output_pending = made == room;
  return result == 0 ? Step::kMemberEnd : Step::kGoing;
}

Step decode_lz4(Decoder& d, uint8_t* out, size_t room, size_t* produced, bool) {
  return decode_unit(d, out, room, produced, lz4_call, 4);  // a block's header is 4 bytes
}

void stop_lz4(Decoder& d) {
  LZ4F_freeDecompressionContext(d.lz4);
}

// The formats by magic number. The legacy lz4 format (lz4 -l) is left out:
// it carries no checksum, so damage would go unnoticed.
const Codec kCodecs[] = {
    {"gzip", "\x1f\x8b\x08", 3, false, false, true, start_gzip, decode_gzip, stop_gzip},  // deflate
    {"bzip2", "BZh", 3, true, false, true, start_bzip2, decode_bzip2, stop_bzip2},
    {"xz",
     "\xfd"
     "7zXZ\0",
     6, false, false, false, start_xz, decode_xz, stop_xz},
    {"zstd", "\x28\xb5\x2f\xfd", 4, false, true, false, start_zstd, decode_zstd, stop_zstd},
    {"lz4", "\x04\x22\x4d\x18", 4, false, true, false, start_lz4, decode_lz4, stop_lz4},
};

// The codec whose magic head begins with; after skippable frames, only one
// whose frames may follow them.
const Codec* recognise(const uint8_t* head, size_t length, bool after_skippable) {
  for (const Codec& codec : kCodecs) {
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

void fail(Decoder& d, const char* format, const char* reason) {
  d.failed = true;
  stream_failed = true;
  failure.format = d.window != 0 ? msg::kZstdWindowTooLarge : format;
  failure.codec = d.codec->name;
  failure.window = d.window;
  snprintf(failure.reason, sizeof failure.reason, "%s", reason);
}

void refill(Decoder& d) {
  ssize_t count = read_input(d.fd, d.input, kInputSize);
  if (count < 0) {
    fail(d, msg::kUnreadableStream, strerror(errno));
    return;
  }
  d.input_length = static_cast<size_t>(count);
  d.input_position = 0;
  d.input_ended = count == 0;
}

// Between members: passes over zero bytes where the format allows them as
// padding at the end.
void pass_padding(Decoder& d) {
  if (!d.between_members || !d.codec->zero_padding) return;
  while (d.input_position < d.input_length && d.input[d.input_position] == 0) {
    ++d.input_position;
    d.in_padding = true;
  }
}

// Decompresses up to room bytes into out, reading more of the file only
// while nothing came out yet. Returns the count, 0 at the clean end of the
// stream (or, looking only, at the end of what was read), or -1 (errno EIO)
// once it failed. Bytes decoded before a failure are returned first; the
// failure comes with the next call.
ssize_t decompress(Decoder& d, uint8_t* out, size_t room) {
  if (d.header_only) room = std::min(room, kHeaderPiece);
  size_t made = 0;
  while (made < room && !d.failed && !d.finished) {
    pass_padding(d);
    if (d.input_position == d.input_length && !d.input_ended) {
      // What is decoded goes out before a read that may have to wait.
      if (d.look_only || made > 0) break;
      refill(d);
      continue;
    }
    bool finish = d.input_ended;
    if (finish && d.between_members) {
      d.finished = true;
      break;
    }
    if (d.in_padding) {
      fail(d, msg::kDamagedStream, msg::kTrailingGarbage);
      break;
    }
    size_t before = d.input_position;
    size_t produced = 0;
    Step step = d.codec->decode(d, out + made, room - made, &produced, finish);
    made += produced;
    if (step == Step::kDamaged) {
      fail(d, msg::kDamagedStream, d.reason);
    } else if (step == Step::kUnreadable) {
      fail(d, msg::kUnreadableStream, d.reason);
    } else if (step == Step::kMemberEnd) {
      d.between_members = true;
    } else if (produced > 0 || d.input_position != before) {
      d.between_members = false;
    } else if (finish) {
      fail(d, msg::kDamagedStream, msg::kStreamCutShort);
    } else {
      // Input and room were both offered and nothing moved: a codec stuck
      // on its input would otherwise be asked again forever.
      fail(d, msg::kDamagedStream, msg::kCorruptData);
    }
  }
  if (made > 0) return static_cast<ssize_t>(made);
  if (d.failed) {
    errno = EIO;
    return -1;
  }
  return 0;
}

ssize_t read_compressed(void* cookie, char* buffer, size_t size) {
  return decompress(*static_cast<Decoder*>(cookie), reinterpret_cast<uint8_t*>(buffer), size);
}

void release(Decoder* d) {
  d->codec->stop(*d);
  free(d->input);
  if (active_decoder == d) active_decoder = nullptr;
  destroy(d);
}

int close_file(FILE* file) {
  return file == stdin ? 0 : fclose(file);
}

int close_compressed(void* cookie) {
  Decoder* d = static_cast<Decoder*>(cookie);
  FILE* file = d->file;
  release(d);
  return close_file(file);
}

// A decompressing stream for file, whose first length bytes were already
// read into head (none when they were only looked at).
FILE* open_decompressing(FILE* file, const Codec* codec, const uint8_t* head, size_t length) {
  Decoder* d = create<Decoder>();
  if (d == nullptr) return nullptr;
  d->codec = codec;
  d->file = file;
  d->fd = fileno(file);
  d->input = static_cast<uint8_t*>(malloc(kInputSize));
  bool started = d->input != nullptr && codec->start(*d);
  FILE* stream = nullptr;
  if (started) {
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

ssize_t read_replay(void* cookie, char* buffer, size_t size) {
  Replay& r = *static_cast<Replay*>(cookie);
  if (r.position < r.length) {
    size_t count = std::min(size, r.length - r.position);
    memcpy(buffer, r.head + r.position, count);
    r.position += count;
    return static_cast<ssize_t>(count);
  }
  return read_input(r.fd, buffer, size);
}

int close_replay(void* cookie) {
  Replay* r = static_cast<Replay*>(cookie);
  FILE* file = r->file;
  destroy(r);
  return close_file(file);
}

FILE* open_replay(FILE* file, const uint8_t* head, size_t length) {
  Replay* r = create<Replay>();
  if (r == nullptr) return nullptr;
  r->file = file;
  r->fd = fileno(file);
  memcpy(r->head, head, length);
  r->length = length;
  FILE* stream = fopencookie(r, "r", {read_replay, nullptr, nullptr, close_replay});
  if (stream == nullptr) destroy(r);
  return stream;
}

// Reads up to kHeadSize bytes from fd, fewer only at its end or on an error
// (which the stream meets again on its next read).
size_t read_head(int fd, uint8_t* head) {
  size_t length = 0;
  while (length < kHeadSize) {
    ssize_t count = read_input(fd, head + length, kHeadSize - length);
    if (count <= 0) break;
    length += static_cast<size_t>(count);
  }
  return length;
}

// Reads and drops count bytes of fd; false when it ends first.
bool skip_input(int fd, uint64_t count) {
  uint8_t scratch[16 << 10];
  while (count > 0) {
    ssize_t got =
        read_input(fd, scratch, static_cast<size_t>(std::min<uint64_t>(count, sizeof scratch)));
    if (got <= 0) return false;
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
      const Codec* codec = recognise(head, static_cast<size_t>(count), frame > 0);
      return codec == nullptr ? file : open_decompressing(file, codec, head, 0);
    }
    at += static_cast<off_t>(skip);
  }
  return file;
}

// The stream for anything that cannot be read twice. Leading skippable
// frames are read and dropped, as the codec would drop them; when no zstd or
// lz4 frame follows them, libpcap is given the first bytes, which it refuses.
FILE* open_unseekable(FILE* file, int fd) {
  uint8_t first[kHeadSize];
  size_t first_length = read_head(fd, first);
  uint8_t head[kHeadSize];
  memcpy(head, first, first_length);
  size_t length = first_length;
  for (int frame = 0; frame <= kSkippableFramesLooked; ++frame) {
    uint64_t skip = skippable_frame_length(head, length);
    if (skip == 0) {
      const Codec* codec = recognise(head, length, frame > 0);
      if (codec != nullptr) return open_decompressing(file, codec, head, length);
      break;
    }
    if (!skip_input(fd, skip - length)) break;
    length = read_head(fd, head);
  }
  return open_replay(file, first, first_length);
}

}  // namespace

FILE* open_capture_stream(FILE* file, const char* path) {
  input_path = path;
  // Looking does not change the system error that libpcap's messages about
  // the file end with.
  int saved_errno = errno;
  int fd = fileno(file);
  struct stat info = {};
  if (fstat(fd, &info) != 0) {
    errno = saved_errno;
    return file;  // libpcap's own read meets whatever is wrong
  }
  FILE* stream = S_ISREG(info.st_mode) ? open_regular(file, fd) : open_unseekable(file, fd);
  if (stream == nullptr) {
    errno = ENOMEM;
  } else {
    errno = saved_errno;
  }
  return stream;
}

void capture_header_read() {
  if (active_decoder != nullptr) active_decoder->header_only = false;
}

bool check_capture_stream() {
  Decoder* d = active_decoder;
  if (d != nullptr && !d->failed && !d->finished) {
    int saved_errno = errno;
    d->look_only = true;
    d->header_only = false;
    uint8_t scratch[64 << 10];
    for (size_t checked = 0; checked < kCheckLimit && pending_signal == 0;) {
      ssize_t count = decompress(*d, scratch, sizeof scratch);
      if (count <= 0) break;
      checked += static_cast<size_t>(count);
    }
    d->look_only = false;
    errno = saved_errno;
  }
  return stream_failed;
}

void print_capture_stream_failure(FILE* out) {
  if (failure.format == msg::kZstdWindowTooLarge) {
    constexpr unsigned long long kMiB = 1 << 20;
    fprintf(out, failure.format, input_path, (failure.window + kMiB - 1) / kMiB,
            kZstdWindowLimit / kMiB, input_path);
    return;
  }
  fprintf(out, failure.format, input_path, failure.codec, failure.reason);
}
