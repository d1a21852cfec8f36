// Compressed captures: recognising the compression by its first bytes, and
// the streams that hand libpcap the decompressed bytes (fopencookie).
#include "run/compressed_input.h"

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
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

// The most bytes a magic number needs (xz's), and the block of compressed
// input read at a time.
constexpr size_t kHeadSize = 6;
constexpr size_t kInputSize = 256 << 10;

// What one call of a codec's decode step came to.
enum class Step {
  kGoing,       // bytes went in or came out, or the codec waits for more input
  kMemberEnd,   // a gzip member, bzip2 stream, xz stream or zstd/lz4 frame ended
  kDamaged,     // the data is corrupt; reason says how
  kUnreadable,  // the codec cannot go on (memory, unsupported options)
};

// The state of a stream lives in memory from malloc, not from operator new,
// so that the program needs no C++ runtime library.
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
  bool then_digit;  // a block-size digit, '1' to '9', follows the magic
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
  bool finished = false;         // the stream ended cleanly
  bool failed = false;           // the stream failed; failure_text says why
  const char* reason = nullptr;  // set by decode with kDamaged or kUnreadable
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

// The run reads one capture: its decoder while the stream is open, and the
// reason its stream failed, kept past the close for the report.
const char* input_path = "";
Decoder* active_decoder = nullptr;
bool stream_failed = false;
char failure_text[512];

// The codec calls take counts of unsigned int.
unsigned int clamp_count(size_t count) {
  return static_cast<unsigned int>(std::min<size_t>(count, UINT_MAX));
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

Step decode_zstd(Decoder& d, uint8_t* out, size_t room, size_t* produced, bool) {
  ZSTD_inBuffer in = {d.input + d.input_position, d.input_length - d.input_position, 0};
  ZSTD_outBuffer to = {out, room, 0};
  size_t result = ZSTD_decompressStream(d.zstd, &to, &in);
  d.input_position += in.pos;
  *produced = to.pos;
  if (ZSTD_isError(result)) {
    // A frame whose window is larger than the library's default limit
    // (128 MiB, as zstd -d keeps it) is refused like a lack of memory.
    ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
    bool memory =
        code == ZSTD_error_memory_allocation || code == ZSTD_error_frameParameter_windowTooLarge;
    d.reason = ZSTD_getErrorName(result);
    return memory ? Step::kUnreadable : Step::kDamaged;
  }
  return result == 0 ? Step::kMemberEnd : Step::kGoing;
}

void stop_zstd(Decoder& d) {
  ZSTD_freeDStream(d.zstd);
}

// lz4 frames, with liblz4. Frames follow each other and skippable frames are
// passed over; block and content checksums are checked when present.
bool start_lz4(Decoder& d) {
  return !LZ4F_isError(LZ4F_createDecompressionContext(&d.lz4, LZ4F_VERSION));
}

Step decode_lz4(Decoder& d, uint8_t* out, size_t room, size_t* produced, bool) {
  size_t taken = d.input_length - d.input_position;
  size_t made = room;
  size_t result = LZ4F_decompress(d.lz4, out, &made, d.input + d.input_position, &taken, nullptr);
  d.input_position += taken;
  *produced = made;
  if (LZ4F_isError(result)) {
    d.reason = LZ4F_getErrorName(result);
    return Step::kDamaged;
  }
  return result == 0 ? Step::kMemberEnd : Step::kGoing;
}

void stop_lz4(Decoder& d) {
  LZ4F_freeDecompressionContext(d.lz4);
}

// The formats by magic number. The legacy lz4 format (lz4 -l) is left out:
// it carries no checksum, so damage would go unnoticed.
const Codec kCodecs[] = {
    {"gzip", "\x1f\x8b\x08", 3, false, start_gzip, decode_gzip, stop_gzip},  // deflate
    {"bzip2", "BZh", 3, true, start_bzip2, decode_bzip2, stop_bzip2},
    {"xz",
     "\xfd"
     "7zXZ\0",
     6, false, start_xz, decode_xz, stop_xz},
    {"zstd", "\x28\xb5\x2f\xfd", 4, false, start_zstd, decode_zstd, stop_zstd},
    {"lz4", "\x04\x22\x4d\x18", 4, false, start_lz4, decode_lz4, stop_lz4},
};

const Codec* recognise(const uint8_t* head, size_t length) {
  for (const Codec& codec : kCodecs) {
    size_t needed = codec.magic_length + (codec.then_digit ? 1 : 0);
    if (length < needed || memcmp(head, codec.magic, codec.magic_length) != 0) continue;
    if (codec.then_digit) {
      uint8_t digit = head[codec.magic_length];
      if (digit < '1' || digit > '9') continue;
    }
    return &codec;
  }
  return nullptr;
}

void fail(Decoder& d, const char* format, const char* reason) {
  d.failed = true;
  stream_failed = true;
  snprintf(failure_text, sizeof failure_text, format, input_path, d.codec->name, reason);
}

void refill(Decoder& d) {
  ssize_t count = read_when_ready(d.fd, d.input, kInputSize);
  if (count < 0) {
    fail(d, msg::kUnreadableStream, strerror(errno));
    return;
  }
  d.input_length = static_cast<size_t>(count);
  d.input_position = 0;
  d.input_ended = count == 0;
}

// Decompresses up to room bytes into out. Returns the count, 0 at the clean
// end of the stream, or -1 (errno EIO) once it failed. Bytes decoded before a
// failure are returned first; the failure comes with the next call.
ssize_t decompress(Decoder& d, uint8_t* out, size_t room) {
  size_t made = 0;
  while (made < room && !d.failed && !d.finished) {
    if (d.input_position == d.input_length && !d.input_ended) {
      refill(d);
      continue;
    }
    bool finish = d.input_ended;
    if (finish && d.between_members) {
      d.finished = true;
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
  return read_when_ready(r.fd, buffer, size);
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
    ssize_t count = read_when_ready(fd, head + length, kHeadSize - length);
    if (count <= 0) break;
    length += static_cast<size_t>(count);
  }
  return length;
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
  uint8_t head[kHeadSize];
  FILE* stream = nullptr;
  if (S_ISREG(info.st_mode)) {
    // Look at the first bytes from where the file stands, without moving it.
    off_t at = lseek(fd, 0, SEEK_CUR);
    ssize_t count = at < 0 ? -1 : pread(fd, head, sizeof head, at);
    const Codec* codec = count > 0 ? recognise(head, static_cast<size_t>(count)) : nullptr;
    stream = codec == nullptr ? file : open_decompressing(file, codec, head, 0);
  } else {
    size_t length = read_head(fd, head);
    const Codec* codec = recognise(head, length);
    stream = codec == nullptr ? open_replay(file, head, length)
                              : open_decompressing(file, codec, head, length);
  }
  if (stream == nullptr) {
    errno = ENOMEM;
  } else {
    errno = saved_errno;
  }
  return stream;
}

const char* capture_stream_failure() {
  Decoder* d = active_decoder;
  if (d != nullptr && !d->failed && !d->finished) {
    int saved_errno = errno;
    uint8_t scratch[64 << 10];
    while (pending_signal == 0 && decompress(*d, scratch, sizeof scratch) > 0) {
    }
    errno = saved_errno;
  }
  return stream_failed ? failure_text : nullptr;
}
