// The codec adapters of the compressed reader: each compression format's
// magic number, and its library behind three calls. Each codec keeps its
// state behind its own pointer, which only its adapter knows the shape of;
// the reader (run/compressed_input.cc) drives them all through one decode
// step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace codec {

// The state of a codec, and of the reader, lives in memory from malloc, not
// from operator new: memory that cannot be had is a null pointer to report,
// not an exception.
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

// What one call of a codec's decode step came to.
enum class Step {
  kGoing,       // bytes went in or came out, or the codec waits for more input
  kMemberEnd,   // a gzip member, bzip2 stream, xz stream or zstd/lz4 frame ended
  kDamaged,     // the data is corrupt; reason says how
  kUnreadable,  // the codec cannot go on (memory, unsupported options)
};

// One call of a decode step: the input offered (in_length bytes at in, of
// which the codec takes in_taken), the room for output (room bytes at out, of
// which it fills produced), and whether more input will come after this.
// With kDamaged or kUnreadable the codec sets reason (static text), and with
// a zstd frame whose window is beyond the limit, window.
struct Call {
  const uint8_t* in = nullptr;
  size_t in_length = 0;
  size_t in_taken = 0;
  uint8_t* out = nullptr;
  size_t room = 0;
  size_t produced = 0;
  bool finish = false;
  const char* reason = nullptr;
  unsigned long long window = 0;
};

// How a codec may run: the cores it may use for decoding (xz's blocks are
// decoded side by side when there are several of each).
struct Setup {
  unsigned threads = 1;
};

// One compression format. open makes the codec's state (none when memory
// cannot be had or the library refuses); decode runs one step; close frees
// the state.
struct Codec {
  const char* name;
  const char* magic;
  size_t magic_length;
  bool then_digit;    // a block-size digit, '1' to '9', follows the magic
  bool skippable;     // skippable frames may come before the first frame
  bool zero_padding;  // zero bytes after the last member are padding, as its own tool takes them
  // The most output the library may hold at once, decoded whole before any
  // of it is given (an lz4 block); 0 when it gives output as it decodes.
  size_t held_output;
  // The least output the decompression thread hands the search at once; 0
  // for the thread's own size. gzip, whose every handover costs a copy of
  // the window and ISA-L a new start of its history, gains from larger ones.
  size_t least_handover;
  void* (*open)(const Setup& setup);
  Step (*decode)(void* state, Call& call);
  void (*close)(void* state);
};

// The formats, by magic number.
extern const Codec kCodecs[];
extern const size_t kCodecCount;

// The largest window a zstd frame may ask for, the library's default limit,
// which zstd -d keeps too.
inline constexpr unsigned long long kZstdWindowLimit = 1ULL << 27;

// The most memory xz's decoder may take to decode blocks side by side; a file
// whose blocks need more is decoded one block after the other.
inline constexpr uint64_t kXzThreadingMemoryLimit = 256ULL << 20;

}  // namespace codec
