// libFuzzer target for the compressed reader: recognition, the decode loop
// and the codec adapters, read as libpcap reads them (the capture's header
// in small pieces, then large reads), then the drain that looks for damage
// and the line that names it.
//
// An input is a format byte and a stream. The format byte, modulo 6, picks
// gzip, bzip2, xz, zstd or lz4, whose magic number is put before the stream,
// or (5) none: the stream is read as it is, from its first byte
// (recognition, skippable frames, files that only look compressed). The
// format byte divided by 6 picks the size of the reads after the header
// (kReadSizes).
//
// Built twice: pavex_compressed_fuzz decompresses in the reading thread (and
// xz with one thread), as on a machine with one core, so that every input
// runs the same way; pavex_compressed_threads_fuzz (PAVEX_FUZZ_THREADS)
// decompresses in the thread beside the reader, as pavex does on a machine
// with more cores, and walks the hand-over of its buffers and the drain that
// stops it.
//
// Build and run:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DPAVEX_FUZZ=ON -DPAVEX_BUILD_TESTS=OFF
//   cmake --build build-fuzz --target pavex_compressed_fuzz
//   mkdir -p build-fuzz/compressed-corpus
//   build-fuzz/pavex_compressed_fuzz -max_len=65536 build-fuzz/compressed-corpus
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "run/compressed_input.h"

namespace {

// The magic numbers, in the order of the format byte.
const std::string kMagic[] = {
    std::string("\x1f\x8b\x08", 3),
    std::string("BZh", 3),
    std::string("\xfd"
                "7zXZ\0",
                6),
    std::string("\x28\xb5\x2f\xfd", 4),
    std::string("\x04\x22\x4d\x18", 4),
    std::string(),
};

// The most decompressed bytes read from one input: a small input may expand
// a thousandfold, and the reader's work is all done long before.
constexpr size_t kReadLimit = 32 << 20;

// The sizes of the reads after the header: libpcap's whole buffer at a time,
// and reads that end inside the decompression thread's buffers.
constexpr size_t kReadSizes[] = {1 << 20, 64 << 10, 4093};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#if defined(PAVEX_FUZZ_THREADS)
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) {
    fprintf(stderr, "one processor: the decompression thread is never started here\n");
  }
#else
  keep_decompression_in_one_thread();
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string bytes = kMagic[data[0] % 6];
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);

  int fd = memfd_create("compressed-fuzz", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  lseek(fd, 0, SEEK_SET);
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) abort();
  LookedAtBytes looked;
  FILE* stream = open_capture_stream(file, "fuzz", &looked);
  if (stream == nullptr || stream == file) {
    fclose(file);
    return 0;
  }
  // libpcap's reads: the header's 24 bytes, then its whole buffer (or
  // another size) at a time.
  static char buffer[1 << 20];
  size_t read_size = kReadSizes[data[0] / 6 % std::size(kReadSizes)];
  size_t total = fread(buffer, 1, 24, stream);
  capture_header_read();
  for (size_t count = 1; count > 0 && total < kReadLimit; total += count) {
    count = fread(buffer, 1, read_size, stream);
  }
  if (drain_capture_stream_for_damage()) {
    FILE* null = fopen("/dev/null", "w");
    if (null == nullptr) abort();
    print_capture_stream_failure(null);
    fclose(null);
  }
  fclose(stream);
  return 0;
}
