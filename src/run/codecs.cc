// The codec adapters: gzip (with ISA-L's inflate where it is packaged, and
// zlib's to judge damage; zlib alone elsewhere), bzip2, xz, zstd and lz4,
// each with its integrity checks on.
#include "run/codecs.h"

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <xxhash.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to name a frame's window
#include <zstd.h>
#include <zstd_errors.h>
#if PAVEX_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "run/messages.h"

namespace codec {
namespace {

// The codec calls take counts of unsigned int.
unsigned int clamp_count(size_t count) {
  return static_cast<unsigned int>(std::min<size_t>(count, UINT_MAX));
}

Step damaged(Call& call, const char* reason) {
  call.reason = reason;
  return Step::kDamaged;
}

uint32_t little_endian_32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The decompression thread's slots for gzip. With ISA-L each call begins
// with ISA-L's history in its own buffer again and ends with a copy of the
// window, so fewer, larger calls pay off: 512 KiB measured some 6 % faster
// than 256 KiB on the benchmark capture, 1 MiB little more, at 2 MiB more
// memory.
constexpr size_t kGzipHandover = 512 << 10;

#if PAVEX_HAVE_ISAL

// gzip (RFC 1952), with ISA-L's inflate for the deflate data and the
// member's wrapper read here, with the checks zlib makes and in its words:
// the magic number, the method, the reserved flags, the header's own CRC when
// it has one, and each member's CRC-32 and length.
//
// Damage inside the deflate data is judged by zlib, so that the output before
// it and its wording are zlib's. ISA-L is more lenient with Huffman tables
// (it decodes with incomplete and over-subscribed codes that zlib refuses),
// so every block's header is first checked here the way zlib checks it, bit
// for bit, before ISA-L may decode the block: output once given cannot be
// taken back. ISA-L is then made to stop at the block's end (its header's
// last-block bit is set in ISA-L's bit buffer), which leaves a checkpoint at
// every block start: where the block starts in the stream, and the 32 KiB of
// output before it. When ISA-L finds the block's data wrong, zlib's raw
// inflate decodes the block again from that checkpoint, and its output and
// message are the verdict; zlib also decodes, from their start, the rare
// blocks whose codes zlib accepts incomplete, which ISA-L may read otherwise.
// The compressed bytes of a block are kept for that, up to kBlockRecordSize;
// a longer block (compressors write far shorter ones) zlib decodes from its
// start as soon as it outgrows that, and the rest of the member with it.
constexpr size_t kWindowSize = 32 << 10;
constexpr size_t kBlockRecordSize = 1 << 20;
constexpr size_t kScratchSize = 64 << 10;
// The bytes of the stream at a block's start that ISA-L has taken already:
// its bit buffer's (8) and its input buffer's.
constexpr size_t kLeadSize = 8 + sizeof inflate_state::tmp_in_buffer;

struct Gzip {
  enum class Part { kFixed, kExtraLength, kExtra, kName, kComment, kHeaderCrc, kDeflate, kTrailer };
  Part part = Part::kFixed;
  // The field being read: the fixed header, the extra field's length, the
  // header CRC or the trailer.
  uint8_t field[10] = {};
  size_t field_length = 0;
  uint8_t flags = 0;
  uint32_t extra_left = 0;
  uint32_t header_crc = 0;  // of the header's bytes so far
  uint32_t length = 0;      // the member's data, modulo 2^32 as the trailer has it
  uint64_t member_output = 0;
  inflate_state inflate;

  // The block being decoded, from its start: the bits of the byte the block
  // starts in (spare_bits of them, the lowest of spare), the bytes ISA-L held
  // (lead), the bytes taken in earlier calls (record, record_fed of which
  // went to ISA-L after the header's check), then the call's input from
  // block_in on.
  bool block_checked = false;
  bool last_block = false;
  uint8_t spare = 0;
  int spare_bits = 0;
  uint8_t lead[kLeadSize] = {};
  size_t lead_length = 0;
  uint8_t* record = nullptr;  // kBlockRecordSize bytes
  size_t record_length = 0;
  size_t record_fed = 0;
  bool record_full = false;
  size_t block_in = 0;
  // The output before the block: window_length bytes at window_at, which is
  // window (kWindowSize bytes) or, until the call returns, the call's output.
  uint8_t* window = nullptr;
  const uint8_t* window_at = nullptr;
  size_t window_length = 0;
  uint64_t block_output = 0;  // the block's output so far
  // At the start of the current call: where its output began, the block's
  // output given in earlier calls, and the member's CRC and length then; and
  // where the block's output in this call begins.
  size_t call_start = 0;
  uint64_t block_given = 0;
  uint32_t call_crc = 0;
  uint32_t call_length = 0;
  size_t block_call_start = 0;

  // zlib, once it decodes the rest of the member: the lead, the record and
  // then the input go to it, and the output the block gave in earlier calls
  // is decoded again into scratch and dropped.
  bool by_zlib = false;
  bool zlib_ready = false;
  z_stream zlib = {};
  uint8_t* scratch = nullptr;  // kScratchSize bytes, from the first damage on
  size_t lead_fed = 0;
  size_t record_to_zlib = 0;
  uint64_t skip = 0;
  uint32_t crc = 0;
};

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagsReserved = 0xe0;

// A block starts where ISA-L stands: what it holds of the stream becomes the
// block's lead.
void begin_block(Gzip& g, const Call& call) {
  inflate_state& s = g.inflate;
  g.spare_bits = s.read_in_length % 8;
  g.spare = static_cast<uint8_t>(s.read_in & ((1u << g.spare_bits) - 1));
  g.lead_length = 0;
  for (int i = 0; i < s.read_in_length / 8; ++i) {
    g.lead[g.lead_length++] = static_cast<uint8_t>(s.read_in >> (g.spare_bits + 8 * i));
  }
  if (s.tmp_in_size > 0) {
    memcpy(g.lead + g.lead_length, s.tmp_in_buffer, s.tmp_in_size);
    g.lead_length += s.tmp_in_size;
  }
  g.record_length = 0;
  g.record_fed = 0;
  g.record_full = false;
  g.block_in = call.in_taken;
  g.block_checked = false;
  g.block_output = 0;
  g.block_given = 0;
  g.block_call_start = call.produced;
}

void start_member(Gzip& g) {
  isal_inflate_reset(&g.inflate);
  g.inflate.crc_flag = ISAL_GZIP_NO_HDR;  // the CRC-32 of the data, the wrapper left to us
  g.part = Gzip::Part::kFixed;
  g.field_length = 0;
  g.header_crc = 0;
  g.length = 0;
  g.member_output = 0;
  g.window_at = g.window;
  g.window_length = 0;
  g.by_zlib = false;
  begin_block(g, Call());
}

void* open_gzip(const Setup&) {
  Gzip* g = create<Gzip>();
  if (g == nullptr) return nullptr;
  g->record = static_cast<uint8_t*>(malloc(kBlockRecordSize));
  g->window = static_cast<uint8_t*>(malloc(kWindowSize));
  if (g->record == nullptr || g->window == nullptr) {
    free(g->record);
    free(g->window);
    destroy(g);
    return nullptr;
  }
  isal_inflate_init(&g->inflate);
  start_member(*g);
  return g;
}

// The part after the header field that ended, by the flags still to be met.
Gzip::Part part_after(const Gzip& g, Gzip::Part ended) {
  using Part = Gzip::Part;
  if (ended < Part::kExtraLength && (g.flags & kFlagExtra) != 0) return Part::kExtraLength;
  if (ended < Part::kName && (g.flags & kFlagName) != 0) return Part::kName;
  if (ended < Part::kComment && (g.flags & kFlagComment) != 0) return Part::kComment;
  if (ended < Part::kHeaderCrc && (g.flags & kFlagHeaderCrc) != 0) return Part::kHeaderCrc;
  return Part::kDeflate;
}

// Takes bytes of the header (never of the deflate data), one field at a
// time, and checks each as soon as it is whole. Returns kGoing while the
// header goes on or ended, kDamaged at a field zlib would refuse.
Step read_header(Gzip& g, Call& call) {
  using Part = Gzip::Part;
  while (call.in_taken < call.in_length && g.part != Part::kDeflate) {
    const uint8_t* at = call.in + call.in_taken;
    size_t left = call.in_length - call.in_taken;
    size_t wanted = 0;  // bytes of a field collected in field
    switch (g.part) {
      case Part::kFixed:
        wanted = 10;
        break;
      case Part::kExtraLength:
      case Part::kHeaderCrc:
        wanted = 2;
        break;
      case Part::kExtra: {
        size_t count = std::min<size_t>(left, g.extra_left);
        g.header_crc = crc32_gzip_refl(g.header_crc, at, count);
        call.in_taken += count;
        g.extra_left -= static_cast<uint32_t>(count);
        if (g.extra_left == 0) g.part = part_after(g, Part::kExtra);
        continue;
      }
      case Part::kName:
      case Part::kComment: {
        const void* end = memchr(at, 0, left);
        size_t count = end != nullptr ? static_cast<const uint8_t*>(end) - at + 1 : left;
        g.header_crc = crc32_gzip_refl(g.header_crc, at, count);
        call.in_taken += count;
        if (end != nullptr) g.part = part_after(g, g.part);
        continue;
      }
      default:
        break;
    }
    size_t count = std::min(left, wanted - g.field_length);
    memcpy(g.field + g.field_length, at, count);
    size_t before = g.field_length;
    g.field_length += count;
    call.in_taken += count;
    if (g.part == Part::kFixed) {
      // zlib looks at the magic number, then at the method and the flags.
      if (before < 2 && g.field_length >= 2 && (g.field[0] != 0x1f || g.field[1] != 0x8b)) {
        return damaged(call, "incorrect header check");
      }
      if (before < 4 && g.field_length >= 4) {
        if (g.field[2] != 8) return damaged(call, "unknown compression method");
        if ((g.field[3] & kFlagsReserved) != 0) return damaged(call, "unknown header flags set");
      }
    }
    if (g.field_length < wanted) continue;
    g.field_length = 0;
    if (g.part == Part::kHeaderCrc) {
      uint32_t stored = static_cast<uint32_t>(g.field[0]) | static_cast<uint32_t>(g.field[1]) << 8;
      if (stored != (g.header_crc & 0xffff)) return damaged(call, "header crc mismatch");
      g.part = Part::kDeflate;
      continue;
    }
    g.header_crc = crc32_gzip_refl(g.header_crc, g.field, wanted);
    if (g.part == Part::kFixed) {
      g.flags = g.field[3];
    } else {
      g.extra_left = static_cast<uint32_t>(g.field[0]) | static_cast<uint32_t>(g.field[1]) << 8;
      if (g.extra_left > 0) {
        g.part = Part::kExtra;
        continue;
      }
    }
    g.part = part_after(g, g.part == Part::kFixed ? Part::kFixed : Part::kExtra);
  }
  return Step::kGoing;
}

// The bits of a block from its start, over the pieces they lie in, first
// bit lowest as deflate packs them.
class Bits {
 public:
  Bits(uint8_t spare, int spare_bits) : hold_(spare), held_(spare_bits) {}
  void add(const uint8_t* bytes, size_t length) {
    if (length > 0) pieces_[count_++] = {bytes, length};
  }
  // Whether n more bits (at most 16) are there.
  bool need(int n) {
    while (held_ < n) {
      while (piece_ < count_ && at_ == pieces_[piece_].length) {
        ++piece_;
        at_ = 0;
      }
      if (piece_ == count_) return false;
      hold_ |= static_cast<uint32_t>(pieces_[piece_].bytes[at_++]) << held_;
      held_ += 8;
    }
    return true;
  }
  unsigned peek(int n) const { return hold_ & ((1u << n) - 1); }
  unsigned take(int n) {
    unsigned value = hold_ & ((1u << n) - 1);
    hold_ >>= n;
    held_ -= n;
    return value;
  }
  // Drops the bits up to the next byte boundary.
  void align() { take(held_ % 8); }

 private:
  struct Piece {
    const uint8_t* bytes;
    size_t length;
  };
  Piece pieces_[3] = {};
  int count_ = 0;
  int piece_ = 0;
  size_t at_ = 0;
  uint32_t hold_;
  int held_;
};

// What zlib makes of a block's header.
enum class Verdict {
  kMore,      // the header goes on beyond the bytes there
  kGood,      // ISA-L may decode the block
  kZlibOnly,  // good, but with a code zlib accepts incomplete: zlib decodes it
  kBad,       // zlib refuses it, in the words of reason
};

struct HeaderCheck {
  Verdict verdict = Verdict::kMore;
  const char* reason = nullptr;
  bool last = false;
};

HeaderCheck bad_header(const char* reason) {
  return {Verdict::kBad, reason, false};
}

constexpr int kMaxCodeLength = 15;

// A Huffman code by its code lengths, as zlib's inflate_table judges it:
// over-subscribed, incomplete, or with no code at all.
struct Code {
  int count[kMaxCodeLength + 1] = {};
  bool over_subscribed = false;
  bool incomplete = false;
  int longest = 0;

  Code(const uint8_t* lengths, int symbols) {
    for (int i = 0; i < symbols; ++i) ++count[lengths[i]];
    for (longest = kMaxCodeLength; longest >= 1 && count[longest] == 0; --longest) {
    }
    int left = 1;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
      left = left * 2 - count[length];
      if (left < 0) over_subscribed = true;
      if (left < 0) return;
    }
    incomplete = left > 0;
  }
  // zlib refuses over-subscribed codes, and incomplete ones but for a code
  // of one symbol of one bit; a code of no symbols it takes, to fail on use.
  // The code-length code may not be incomplete at all.
  bool refused(bool code_lengths) const {
    if (longest == 0) return false;
    return over_subscribed || (incomplete && (code_lengths || longest != 1));
  }
  bool partial() const { return longest == 0 || incomplete; }
};

// The order in which a dynamic header gives the code-length code's lengths.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// Reads a block's header as zlib's inflate does, with its checks in its order,
// from as many bits as there are.
HeaderCheck check_header(Bits& bits) {
  if (!bits.need(3)) return {};
  bool last = bits.take(1) != 0;
  unsigned type = bits.take(2);
  if (type == 3) return bad_header("invalid block type");
  if (type == 1) return {Verdict::kGood, nullptr, last};
  if (type == 0) {
    bits.align();
    if (!bits.need(16)) return {};
    unsigned length = bits.take(16);
    if (!bits.need(16)) return {};
    if (length != (~bits.take(16) & 0xffff)) return bad_header("invalid stored block lengths");
    return {Verdict::kGood, nullptr, last};
  }
  if (!bits.need(14)) return {};
  int literals = static_cast<int>(bits.take(5)) + 257;
  int distances = static_cast<int>(bits.take(5)) + 1;
  int code_lengths = static_cast<int>(bits.take(4)) + 4;
  if (literals > 286 || distances > 30) return bad_header("too many length or distance symbols");
  uint8_t lengths[19] = {};
  for (int i = 0; i < code_lengths; ++i) {
    if (!bits.need(3)) return {};
    lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(bits.take(3));
  }
  Code code(lengths, 19);
  if (code.refused(true)) return bad_header("invalid code lengths set");
  // The code-length code's symbols in canonical order, and a table of them
  // by their next 7 bits (codes are packed first bit lowest, so reversed).
  uint8_t sorted[19];
  int offset[8] = {};
  for (int length = 1; length < 7; ++length) {
    offset[length + 1] = offset[length] + code.count[length];
  }
  for (int symbol = 0; symbol < 19; ++symbol) {
    if (lengths[symbol] != 0) sorted[offset[lengths[symbol]]++] = static_cast<uint8_t>(symbol);
  }
  struct Entry {
    uint8_t symbol;
    uint8_t length;
  };
  Entry table[128] = {};
  if (code.longest != 0) {
    int next = 0;
    int index = 0;
    for (int length = 1; length <= 7; ++length) {
      for (int i = 0; i < code.count[length]; ++i, ++next, ++index) {
        unsigned reversed = 0;
        for (int bit = 0; bit < length; ++bit)
          reversed |= ((next >> bit) & 1u) << (length - 1 - bit);
        for (unsigned at = reversed; at < 128; at += 1u << length) {
          table[at] = {sorted[index], static_cast<uint8_t>(length)};
        }
      }
      next <<= 1;
    }
  }
  uint8_t lens[286 + 30] = {};
  int have = 0;
  while (have < literals + distances) {
    int symbol = 0;
    if (code.longest == 0) {
      // zlib's table of no codes reads one bit as a length of 0.
      if (!bits.need(1)) return {};
      bits.take(1);
    } else if (bits.need(7)) {
      Entry entry = table[bits.peek(7)];
      bits.take(entry.length);
      symbol = entry.symbol;
    } else {
      // Near the end of the bits there: one bit at a time.
      int value = 0;
      int first = 0;
      int index = 0;
      for (int length = 1;; ++length) {
        if (!bits.need(1)) return {};
        value |= static_cast<int>(bits.take(1));
        int count = code.count[length];
        if (value - count < first) {
          symbol = sorted[index + value - first];
          break;
        }
        index += count;
        first = (first + count) << 1;
        value <<= 1;
      }
    }
    if (symbol < 16) {
      lens[have++] = static_cast<uint8_t>(symbol);
      continue;
    }
    // zlib takes the repeat count's bits before it looks at the repeat.
    int extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
    if (!bits.need(extra)) return {};
    int repeat = static_cast<int>(bits.take(extra)) + (symbol == 18 ? 11 : 3);
    uint8_t length = 0;
    if (symbol == 16) {
      if (have == 0) return bad_header("invalid bit length repeat");
      length = lens[have - 1];
    }
    if (have + repeat > literals + distances) return bad_header("invalid bit length repeat");
    memset(lens + have, length, repeat);
    have += repeat;
  }
  if (lens[256] == 0) return bad_header("invalid code -- missing end-of-block");
  Code literal_code(lens, literals);
  if (literal_code.refused(false)) return bad_header("invalid literal/lengths set");
  Code distance_code(lens + literals, distances);
  if (distance_code.refused(false)) return bad_header("invalid distances set");
  bool partial = literal_code.partial() || distance_code.partial();
  return {partial ? Verdict::kZlibOnly : Verdict::kGood, nullptr, last};
}

// ISA-L's own words for what it found wrong, for a block too large to be
// decoded again by zlib.
const char* deflate_damage(int result) {
  switch (result) {
    case ISAL_INVALID_BLOCK:
      return "invalid block type";
    case ISAL_INVALID_SYMBOL:
      return "invalid literal/length code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    default:
      return msg::kCorruptData;
  }
}

// Keeps bytes of the block from the call's input, which is gone once the call
// returns: bytes ISA-L took (fed), or bytes of a header that goes on in the
// next input.
void keep(Gzip& g, const uint8_t* bytes, size_t count, bool fed) {
  if (g.record_full || g.record_length + count > kBlockRecordSize) {
    g.record_full = true;
    return;
  }
  memcpy(g.record + g.record_length, bytes, count);
  g.record_length += count;
  if (fed) g.record_fed = g.record_length;
}

// zlib takes over at the current block's start: the block's output in this
// call is decoded again into its place, after what earlier calls gave of it.
Step start_zlib(Gzip& g, Call& call) {
  z_stream& z = g.zlib;
  if (g.scratch == nullptr) g.scratch = static_cast<uint8_t*>(malloc(kScratchSize));
  int result = g.scratch == nullptr ? Z_MEM_ERROR
               : g.zlib_ready       ? inflateReset(&z)
                                    : inflateInit2(&z, -15);  // raw deflate, 32 KiB window
  if (result == Z_OK) g.zlib_ready = true;
  if (result == Z_OK && g.window_length > 0) {
    result = inflateSetDictionary(&z, g.window_at, static_cast<uInt>(g.window_length));
  }
  if (result == Z_OK && g.spare_bits > 0) result = inflatePrime(&z, g.spare_bits, g.spare);
  if (result != Z_OK) {
    call.reason = msg::kOutOfMemory;
    return Step::kUnreadable;
  }
  size_t before = g.block_call_start - g.call_start;
  g.crc = crc32_gzip_refl(g.call_crc, call.out + g.call_start, before);
  g.length = g.call_length + static_cast<uint32_t>(before);
  call.produced = g.block_call_start;
  call.in_taken = g.block_in;
  g.skip = g.block_given;
  g.lead_fed = 0;
  g.record_to_zlib = 0;
  g.by_zlib = true;
  return Step::kGoing;
}

// zlib decodes on: first the lead and the record, then the call's input.
Step inflate_by_zlib(Gzip& g, Call& call) {
  z_stream& z = g.zlib;
  for (;;) {
    const uint8_t* from;
    size_t offered;
    if (g.lead_fed < g.lead_length) {
      from = g.lead + g.lead_fed;
      offered = g.lead_length - g.lead_fed;
    } else if (g.record_to_zlib < g.record_length) {
      from = g.record + g.record_to_zlib;
      offered = g.record_length - g.record_to_zlib;
    } else {
      from = call.in + call.in_taken;
      offered = call.in_length - call.in_taken;
    }
    bool skipping = g.skip > 0;
    uint8_t* to = skipping ? g.scratch : call.out + call.produced;
    size_t room = skipping ? std::min<uint64_t>(g.skip, kScratchSize) : call.room - call.produced;
    if (room == 0) return Step::kGoing;
    z.next_in = const_cast<uint8_t*>(from);
    z.avail_in = clamp_count(offered);
    z.next_out = to;
    z.avail_out = clamp_count(room);
    unsigned int offered_in = z.avail_in;
    unsigned int offered_out = z.avail_out;
    int result = inflate(&z, Z_NO_FLUSH);
    size_t taken = offered_in - z.avail_in;
    size_t made = offered_out - z.avail_out;
    if (g.lead_fed < g.lead_length) {
      g.lead_fed += taken;
    } else if (g.record_to_zlib < g.record_length) {
      g.record_to_zlib += taken;
    } else {
      call.in_taken += taken;
    }
    if (skipping) {
      g.skip -= made;
    } else {
      g.crc = crc32_gzip_refl(g.crc, to, made);
      call.produced += made;
      g.length += static_cast<uint32_t>(made);
    }
    if (result == Z_STREAM_END) {
      // What zlib left of the lead and the record begins the trailer.
      for (size_t i = g.lead_fed; i < g.lead_length && g.field_length < 8; ++i) {
        g.field[g.field_length++] = g.lead[i];
      }
      for (size_t i = g.record_to_zlib; i < g.record_length && g.field_length < 8; ++i) {
        g.field[g.field_length++] = g.record[i];
      }
      g.inflate.crc = g.crc;
      g.by_zlib = false;
      g.part = Gzip::Part::kTrailer;
      return Step::kGoing;
    }
    if (result == Z_MEM_ERROR) {
      call.reason = msg::kOutOfMemory;
      return Step::kUnreadable;
    }
    if (result != Z_OK && result != Z_BUF_ERROR) {
      return damaged(call, z.msg != nullptr ? z.msg : msg::kCorruptData);
    }
    if (taken == 0 && made == 0) return Step::kGoing;  // input or room is out
  }
}

// Checks the header of the block at hand before ISA-L decodes it. Returns
// kGoing with block_checked set when ISA-L may go on.
Step check_block(Gzip& g, Call& call) {
  inflate_state& s = g.inflate;
  Bits bits(g.spare, g.spare_bits);
  bits.add(g.lead, g.lead_length);
  bits.add(g.record + g.record_fed, g.record_length - g.record_fed);
  bits.add(call.in + call.in_taken, call.in_length - call.in_taken);
  HeaderCheck check = check_header(bits);
  switch (check.verdict) {
    case Verdict::kMore:
      // The header goes on in the next input: this input is kept for it.
      keep(g, call.in + call.in_taken, call.in_length - call.in_taken, false);
      call.in_taken = call.in_length;
      g.block_in = call.in_taken;
      return Step::kGoing;
    case Verdict::kBad:
      return damaged(call, check.reason);
    case Verdict::kZlibOnly:
      return start_zlib(g, call);
    case Verdict::kGood:
      break;
  }
  g.last_block = check.last;
  g.block_checked = true;
  // ISA-L is to stop at the block's end: its header's first bit, the
  // last-block bit, is set where ISA-L will read it.
  if (s.read_in_length > 0) {
    s.read_in |= 1;
  } else if (s.tmp_in_size > 0) {
    s.tmp_in_buffer[0] |= 1;
  } else {
    uint8_t first;
    if (g.record_fed < g.record_length) {
      first = g.record[g.record_fed++];
    } else {
      first = call.in[call.in_taken++];
    }
    s.read_in = first | 1;
    s.read_in_length = 8;
  }
  return Step::kGoing;
}

// ISA-L stopped at the end of a block that was not the last: the output's
// last 32 KiB become the next block's window and ISA-L's history, at the
// start of ISA-L's buffer, and the next block starts.
void next_block(Gzip& g, Call& call, size_t made) {
  inflate_state& s = g.inflate;
  size_t history = std::min<uint64_t>(kWindowSize, g.member_output);
  // A block that ISA-L decoded into its own buffer left the history there,
  // at the end of what it gave; one decoded straight into the call's output
  // left it only there.
  const uint8_t* held = made < history ? s.tmp_out_buffer + s.tmp_out_processed - history : nullptr;
  // The window stays in the call's output while the call lasts.
  if (call.produced >= history) {
    g.window_at = call.out + call.produced - history;
  } else {
    memcpy(g.window, held, history);
    g.window_at = g.window;
  }
  g.window_length = history;
  memmove(s.tmp_out_buffer, held != nullptr ? held : g.window_at, history);
  s.tmp_out_valid = static_cast<int32_t>(history);
  s.tmp_out_processed = static_cast<int32_t>(history);
  s.block_state = ISAL_BLOCK_NEW_HDR;
  s.bfinal = 0;
  begin_block(g, call);
}

Step inflate_data(Gzip& g, Call& call) {
  inflate_state& s = g.inflate;
  for (;;) {
    if (g.by_zlib) return inflate_by_zlib(g, call);
    if (!g.block_checked) {
      Step step = check_block(g, call);
      if (step != Step::kGoing) return step;
      if (g.by_zlib) continue;
      if (!g.block_checked) return Step::kGoing;  // the header goes on in the next input
    }
    // The input: what the header's check kept first, then the call's.
    bool from_record = g.record_fed < g.record_length;
    const uint8_t* from = from_record ? g.record + g.record_fed : call.in + call.in_taken;
    s.next_in = const_cast<uint8_t*>(from);
    s.avail_in =
        clamp_count(from_record ? g.record_length - g.record_fed : call.in_length - call.in_taken);
    s.next_out = call.out + call.produced;
    s.avail_out = clamp_count(call.room - call.produced);
    uint32_t offered_in = s.avail_in;
    uint32_t offered_out = s.avail_out;
    int result = isal_inflate(&s);
    size_t taken = offered_in - s.avail_in;
    if (from_record) {
      g.record_fed += taken;
    } else {
      call.in_taken += taken;
    }
    size_t made = offered_out - s.avail_out;
    call.produced += made;
    g.length += static_cast<uint32_t>(made);
    g.member_output += made;
    g.block_output += made;
    if (result < 0) {
      // zlib decodes the block again and judges it, unless the block was
      // too large to keep.
      if (g.record_full) return damaged(call, deflate_damage(result));
      Step step = start_zlib(g, call);
      if (step != Step::kGoing) return step;
      continue;
    }
    if (s.block_state == ISAL_BLOCK_FINISH) {
      if (!g.last_block) {
        next_block(g, call, made);
        continue;
      }
      // ISA-L reads ahead into its bit buffer and keeps what it read past
      // the deflate data there: the rest of the last byte, then whole bytes
      // of the trailer (at most its 8), which are taken from there.
      int spare_bits = s.read_in_length % 8;
      uint64_t spare = s.read_in >> spare_bits;
      for (int i = 0; i < s.read_in_length / 8 && g.field_length < 8; ++i) {
        g.field[g.field_length++] = static_cast<uint8_t>(spare >> (8 * i));
      }
      s.read_in = 0;
      s.read_in_length = 0;
      g.part = Gzip::Part::kTrailer;
      return Step::kGoing;
    }
    if (from_record && s.avail_in == 0 && s.avail_out > 0) continue;  // on to the call's input
    return Step::kGoing;
  }
}

// The trailer: the data's CRC-32, then its length.
Step read_trailer(Gzip& g, Call& call) {
  size_t count = std::min(call.in_length - call.in_taken, 8 - g.field_length);
  memcpy(g.field + g.field_length, call.in + call.in_taken, count);
  g.field_length += count;
  call.in_taken += count;
  // zlib checks the CRC as soon as it has it.
  if (g.field_length >= 4 && little_endian_32(g.field) != g.inflate.crc) {
    return damaged(call, "incorrect data check");
  }
  if (g.field_length < 8) return Step::kGoing;
  if (little_endian_32(g.field + 4) != g.length) return damaged(call, "incorrect length check");
  start_member(g);
  return Step::kMemberEnd;
}

Step decode_member(Gzip& g, Call& call) {
  using Part = Gzip::Part;
  // Where this call starts, should zlib have to decode the block again.
  g.call_start = call.produced;
  g.call_crc = g.inflate.crc;
  g.call_length = g.length;
  g.block_given = g.block_output;
  g.block_call_start = call.produced;
  if (g.part < Part::kDeflate) {
    Step step = read_header(g, call);
    if (step != Step::kGoing || g.part != Part::kDeflate) return step;
    g.block_in = call.in_taken;
  }
  if (g.part == Part::kDeflate) {
    Step step = inflate_data(g, call);
    if (step != Step::kGoing || g.part != Part::kTrailer) return step;
  }
  return read_trailer(g, call);
}

Step decode_gzip(void* state, Call& call) {
  Gzip& g = *static_cast<Gzip*>(state);
  g.block_in = call.in_taken;
  Step step = decode_member(g, call);
  // The call's input and output are gone once it returns: what the block
  // needs of them is kept. A block too long to keep is decoded again by
  // zlib, from its start, while this call's part of it is still here, and
  // zlib decodes the rest of the member.
  if (step == Step::kGoing && g.part == Gzip::Part::kDeflate && !g.by_zlib &&
      g.record_length + (call.in_taken - g.block_in) > kBlockRecordSize) {
    step = start_zlib(g, call);
    if (step == Step::kGoing) step = decode_member(g, call);
  }
  if (g.part == Gzip::Part::kDeflate && !g.by_zlib && call.in_taken > g.block_in) {
    keep(g, call.in + g.block_in, call.in_taken - g.block_in, true);
  }
  if (g.window_at != g.window) {
    memcpy(g.window, g.window_at, g.window_length);
    g.window_at = g.window;
  }
  return step;
}

void close_gzip(void* state) {
  Gzip* g = static_cast<Gzip*>(state);
  if (g->zlib_ready) inflateEnd(&g->zlib);
  free(g->scratch);
  free(g->record);
  free(g->window);
  destroy(g);
}

#else  // zlib

// gzip (RFC 1952), with zlib. Every member's CRC-32 and length are checked.
void* open_gzip(const Setup&) {
  z_stream* z = create<z_stream>();
  if (z == nullptr) return nullptr;
  *z = {};
  if (inflateInit2(z, 15 + 16) != Z_OK) {  // 32 KiB window, gzip wrapper
    destroy(z);
    return nullptr;
  }
  return z;
}

Step decode_gzip(void* state, Call& call) {
  z_stream& z = *static_cast<z_stream*>(state);
  z.next_in = const_cast<uint8_t*>(call.in);
  z.avail_in = clamp_count(call.in_length);
  z.next_out = call.out;
  z.avail_out = clamp_count(call.room);
  unsigned int offered_in = z.avail_in;
  unsigned int offered_out = z.avail_out;
  int result = inflate(&z, Z_NO_FLUSH);
  call.in_taken = offered_in - z.avail_in;
  call.produced = offered_out - z.avail_out;
  switch (result) {
    case Z_STREAM_END:
      inflateReset(&z);  // a next member may follow
      return Step::kMemberEnd;
    case Z_OK:
    case Z_BUF_ERROR:
      return Step::kGoing;
    case Z_MEM_ERROR:
      call.reason = msg::kOutOfMemory;
      return Step::kUnreadable;
    default:
      return damaged(call, z.msg != nullptr ? z.msg : msg::kCorruptData);
  }
}

void close_gzip(void* state) {
  z_stream* z = static_cast<z_stream*>(state);
  inflateEnd(z);
  destroy(z);
}

#endif

// bzip2, with libbz2. Every block's and every stream's CRC is checked.
void* open_bzip2(const Setup&) {
  bz_stream* b = create<bz_stream>();
  if (b == nullptr) return nullptr;
  *b = {};
  if (BZ2_bzDecompressInit(b, 0, 0) != BZ_OK) {
    destroy(b);
    return nullptr;
  }
  return b;
}

Step decode_bzip2(void* state, Call& call) {
  bz_stream& b = *static_cast<bz_stream*>(state);
  b.next_in = const_cast<char*>(reinterpret_cast<const char*>(call.in));
  b.avail_in = clamp_count(call.in_length);
  b.next_out = reinterpret_cast<char*>(call.out);
  b.avail_out = clamp_count(call.room);
  unsigned int offered_in = b.avail_in;
  unsigned int offered_out = b.avail_out;
  int result = BZ2_bzDecompress(&b);
  call.in_taken = offered_in - b.avail_in;
  call.produced = offered_out - b.avail_out;
  if (result == BZ_OK) return Step::kGoing;
  if (result == BZ_STREAM_END) {
    // Parallel compressors write one stream per block: ready for the next.
    BZ2_bzDecompressEnd(&b);
    if (BZ2_bzDecompressInit(&b, 0, 0) == BZ_OK) return Step::kMemberEnd;
    result = BZ_MEM_ERROR;
  }
  if (result == BZ_MEM_ERROR) {
    call.reason = msg::kOutOfMemory;
    return Step::kUnreadable;
  }
  return damaged(call, msg::kCorruptData);
}

void close_bzip2(void* state) {
  bz_stream* b = static_cast<bz_stream*>(state);
  BZ2_bzDecompressEnd(b);
  destroy(b);
}

// xz, with liblzma. Concatenated streams and stream padding are read as one;
// the stream ends only once no more input comes (LZMA_FINISH). With several
// cores, blocks are decoded side by side (files written by xz -T), within
// kXzThreadingMemoryLimit; a file of one block decodes as it would alone.
// Every damage is reported after the output of the blocks before it.
void* open_xz(const Setup& setup) {
  lzma_stream* x = create<lzma_stream>();
  if (x == nullptr) return nullptr;
  *x = LZMA_STREAM_INIT;
  lzma_ret result;
  if (setup.threads > 1) {
    lzma_mt options = {};
    options.flags = LZMA_CONCATENATED;
    options.threads = setup.threads;
    options.timeout = 0;  // wait for the workers rather than return with nothing
    options.memlimit_threading = kXzThreadingMemoryLimit;
    options.memlimit_stop = UINT64_MAX;
    result = lzma_stream_decoder_mt(x, &options);
  } else {
    result = lzma_stream_decoder(x, UINT64_MAX, LZMA_CONCATENATED);
  }
  if (result != LZMA_OK) {
    destroy(x);
    return nullptr;
  }
  return x;
}

Step decode_xz(void* state, Call& call) {
  lzma_stream& x = *static_cast<lzma_stream*>(state);
  x.next_in = call.in;
  x.avail_in = call.in_length;
  x.next_out = call.out;
  x.avail_out = call.room;
  lzma_ret result = lzma_code(&x, call.finish ? LZMA_FINISH : LZMA_RUN);
  call.in_taken = call.in_length - x.avail_in;
  call.produced = call.room - x.avail_out;
  switch (result) {
    case LZMA_STREAM_END:
      return Step::kMemberEnd;
    case LZMA_OK:
    case LZMA_BUF_ERROR:
      return Step::kGoing;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
      call.reason = msg::kOutOfMemory;
      return Step::kUnreadable;
    case LZMA_OPTIONS_ERROR:
      call.reason = msg::kUnsupportedOptions;
      return Step::kUnreadable;
    default:
      return damaged(call, msg::kCorruptData);
  }
}

void close_xz(void* state) {
  lzma_stream* x = static_cast<lzma_stream*>(state);
  lzma_end(x);
  destroy(x);
}

// zstd and lz4 return nothing from a call that ends in an error, however much
// it decoded first. Each call is therefore offered only the input of the unit
// (block, header, checksum) the library asks for next (hint), and a call that
// filled its room, which may have left decoded bytes inside the library, is
// followed by one that is offered no input.
struct Units {
  size_t hint = 0;
  bool output_pending = false;
};

// The input to offer a zstd or lz4 call: what the library asked for (at least
// a byte), less the header of the unit after it, which the library asks for
// in advance and would read in the same call. header_size is that header's
// size; a hint no larger is a unit of its own.
size_t unit_offer(const Units& units, const Call& call, size_t header_size) {
  size_t hint = units.hint;
  size_t wanted = hint > header_size ? hint - header_size : std::max<size_t>(hint, 1);
  return std::min(call.in_length - call.in_taken, wanted);
}

// One call of a zstd or lz4 decoder on offer bytes of the input.
template <typename State>
using UnitCall = Step (*)(State& s, Call& call, size_t offer);

// The decode step of zstd and lz4: first what an earlier call left decoded
// inside the library, if anything; else one unit of input.
template <typename State>
Step decode_unit(State& s, Call& call, UnitCall<State> unit_call, size_t header_size) {
  if (s.units.output_pending) {
    Step step = unit_call(s, call, 0);
    if (call.produced > 0 || step != Step::kGoing) return step;
  }
  return unit_call(s, call, unit_offer(s.units, call, header_size));
}

// zstd, with libzstd. Frames follow each other and skippable frames are
// passed over; a frame's checksum is checked when the frame has one.
struct Zstd {
  ZSTD_DStream* stream = nullptr;
  Units units;
  uint8_t frame_head[ZSTD_FRAMEHEADERSIZE_MAX] = {};  // the frame's first bytes
  size_t frame_head_length = 0;
};

void* open_zstd(const Setup&) {
  Zstd* z = create<Zstd>();
  if (z == nullptr) return nullptr;
  z->stream = ZSTD_createDStream();
  if (z->stream == nullptr) {
    destroy(z);
    return nullptr;
  }
  return z;
}

// Why a zstd frame cannot be read, from the library's error.
Step zstd_failure(Zstd& z, Call& call, size_t result) {
  call.reason = ZSTD_getErrorName(result);
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_memory_allocation:
      call.reason = msg::kOutOfMemory;
      return Step::kUnreadable;
    case ZSTD_error_dictionary_wrong:
      call.reason = msg::kNeedsDictionary;
      return Step::kUnreadable;
    case ZSTD_error_frameParameter_windowTooLarge: {
      // Refused as zstd -d refuses it, naming the window the frame asks for.
      ZSTD_frameHeader header = {};
      if (ZSTD_getFrameHeader(&header, z.frame_head, z.frame_head_length) == 0 &&
          header.frameType == ZSTD_frame && header.windowSize > kZstdWindowLimit) {
        call.window = header.windowSize;
      }
      return Step::kUnreadable;
    }
    default:
      return Step::kDamaged;
  }
}

// One call of the zstd decoder, offered offer bytes of the input.
Step zstd_call(Zstd& z, Call& call, size_t offer) {
  const uint8_t* from = call.in + call.in_taken;
  ZSTD_inBuffer in = {from, offer, 0};
  ZSTD_outBuffer to = {call.out + call.produced, call.room - call.produced, 0};
  size_t result = ZSTD_decompressStream(z.stream, &to, &in);
  // The frame's first bytes, kept for naming its window. A call that fails
  // says nothing of what it took; the header it failed on is all it was
  // offered.
  size_t taken = ZSTD_isError(result) ? offer : in.pos;
  size_t kept = std::min(taken, sizeof z.frame_head - z.frame_head_length);
  memcpy(z.frame_head + z.frame_head_length, from, kept);
  z.frame_head_length += kept;
  call.in_taken += in.pos;
  call.produced += to.pos;
  if (ZSTD_isError(result)) return zstd_failure(z, call, result);
  z.units.hint = result;
  z.units.output_pending = to.pos == to.size;
  if (result != 0) return Step::kGoing;
  z.frame_head_length = 0;
  return Step::kMemberEnd;
}

Step decode_zstd(void* state, Call& call) {
  return decode_unit(*static_cast<Zstd*>(state), call, zstd_call, 3);  // a block's header: 3 bytes
}

void close_zstd(void* state) {
  Zstd* z = static_cast<Zstd*>(state);
  ZSTD_freeDStream(z->stream);
  destroy(z);
}

// The largest block an lz4 frame may have (block size 7, lz4's default).
constexpr size_t kLz4LargestBlock = 4 << 20;

// The lz4 frame format: a frame's magic number, the descriptor's flags (the
// byte after it) that say a frame has checksums, and the checksum's size.
constexpr uint32_t kLz4FrameMagic = 0x184D2204;
constexpr uint8_t kLz4BlockChecksums = 0x10;
constexpr uint8_t kLz4ContentChecksum = 0x04;
constexpr size_t kLz4ChecksumSize = 4;

// lz4 frames, with liblz4. Frames follow each other and skippable frames are
// passed over; block and content checksums are checked when present.
//
// liblz4's own XXH32 (as Debian builds it) takes longer than decoding the
// bytes it hashes, several times over, so a frame's content checksum is
// computed here, with libxxhash, on the bytes as they come out, and compared
// with the frame's last four bytes when the library says the frame ended:
// where, and in the words in which, the library would refuse it. A frame
// with block checksums is left to the library whole, since the option that
// spares its content checksum may spare those too.
struct Lz4 {
  LZ4F_dctx* context = nullptr;
  Units units;
  XXH32_state_t* content = nullptr;  // the frame's bytes so far, when checked here
  uint8_t head[5] = {};              // the frame's magic number and flags
  size_t head_length = 0;
  uint8_t last[kLz4ChecksumSize] = {};  // the frame's last bytes taken so far
  bool checked_here = false;            // the frame's content checksum is checked here
};

void* open_lz4(const Setup&) {
  Lz4* l = create<Lz4>();
  if (l == nullptr) return nullptr;
  l->content = XXH32_createState();
  if (l->content == nullptr ||
      LZ4F_isError(LZ4F_createDecompressionContext(&l->context, LZ4F_VERSION))) {
    if (l->content != nullptr) XXH32_freeState(l->content);
    destroy(l);
    return nullptr;
  }
  return l;
}

// Keeps what the frame's head and its last bytes need of the count bytes the
// library took at from, and decides, once the head is whole, whether the
// frame's content checksum is checked here.
void lz4_took(Lz4& l, const uint8_t* from, size_t count) {
  if (l.head_length < sizeof l.head) {
    size_t kept = std::min(count, sizeof l.head - l.head_length);
    memcpy(l.head + l.head_length, from, kept);
    l.head_length += kept;
    if (l.head_length == sizeof l.head && little_endian_32(l.head) == kLz4FrameMagic) {
      uint8_t flags = l.head[4];
      l.checked_here = (flags & kLz4ContentChecksum) != 0 && (flags & kLz4BlockChecksums) == 0;
      if (l.checked_here) XXH32_reset(l.content, 0);
    }
  }
  if (count >= kLz4ChecksumSize) {
    memcpy(l.last, from + count - kLz4ChecksumSize, kLz4ChecksumSize);
  } else {
    memmove(l.last, l.last + count, kLz4ChecksumSize - count);
    memcpy(l.last + kLz4ChecksumSize - count, from, count);
  }
}

// One call of the lz4 decoder, offered offer bytes of the input.
Step lz4_call(Lz4& l, Call& call, size_t offer) {
  size_t taken = offer;
  size_t room = call.room - call.produced;
  size_t made = room;
  uint8_t* out = call.out + call.produced;
  const uint8_t* from = call.in + call.in_taken;
  // Once set, the option holds for the rest of the frame.
  LZ4F_decompressOptions_t options = {};
  options.skipChecksums = l.checked_here ? 1 : 0;
  size_t result = LZ4F_decompress(l.context, out, &made, from, &taken, &options);
  if (LZ4F_isError(result)) return damaged(call, LZ4F_getErrorName(result));
  lz4_took(l, from, taken);
  // The frame's head comes before any of its output.
  if (l.checked_here && made > 0) XXH32_update(l.content, out, made);
  bool frame_ended = result == 0;
  if (frame_ended && l.checked_here) {
    l.checked_here = false;
    // As the library's own check, the call that fails gives nothing.
    if (XXH32_digest(l.content) != little_endian_32(l.last)) {
      return damaged(call, "ERROR_contentChecksum_invalid");  // liblz4's name for it
    }
  }
  if (frame_ended) l.head_length = 0;
  call.in_taken += taken;
  call.produced += made;
  l.units.hint = result;
  l.units.output_pending = made == room;
  return frame_ended ? Step::kMemberEnd : Step::kGoing;
}

Step decode_lz4(void* state, Call& call) {
  return decode_unit(*static_cast<Lz4*>(state), call, lz4_call, 4);  // a block's header: 4 bytes
}

void close_lz4(void* state) {
  Lz4* l = static_cast<Lz4*>(state);
  LZ4F_freeDecompressionContext(l->context);
  XXH32_freeState(l->content);
  destroy(l);
}

}  // namespace

// The legacy lz4 format (lz4 -l) is left out: it carries no checksum, so
// damage would go unnoticed.
const Codec kCodecs[] = {
    {"gzip", "\x1f\x8b\x08", 3, false, false, true, 0, kGzipHandover, open_gzip, decode_gzip,
     close_gzip},  // deflate
    {"bzip2", "BZh", 3, true, false, true, 0, 0, open_bzip2, decode_bzip2, close_bzip2},
    {"xz",
     "\xfd"
     "7zXZ\0",
     6, false, false, false, 0, 0, open_xz, decode_xz, close_xz},
    {"zstd", "\x28\xb5\x2f\xfd", 4, false, true, false, 0, 0, open_zstd, decode_zstd, close_zstd},
    {"lz4", "\x04\x22\x4d\x18", 4, false, true, false, kLz4LargestBlock, 0, open_lz4, decode_lz4,
     close_lz4},
};
const size_t kCodecCount = sizeof kCodecs / sizeof kCodecs[0];

}  // namespace codec
