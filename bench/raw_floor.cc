// The physical floor of the benchmark: the least any program must do to
// search a capture file, which is to read its bytes in large blocks and scan
// them for the needle, without looking at a single record. Prints the number
// of places the needle was found.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kBlockSize = 1 << 20;
char block[kBlockSize];

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || argv[2][0] == '\0') {
    fprintf(stderr, "usage: pavex_bench_raw_floor <file> <needle>\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  const char* needle = argv[2];
  size_t needle_size = strlen(needle);
  if (needle_size >= kBlockSize / 2) {
    fprintf(stderr, "pavex_bench_raw_floor: needle too long\n");
    return 2;
  }
  unsigned long long found = 0;
  // The last needle_size - 1 bytes of a block are kept at the front of the
  // next, so that a needle across two reads is found once.
  size_t kept = 0;
  for (;;) {
    ssize_t got = read(fd, block + kept, kBlockSize - kept);
    if (got < 0) {
      perror(argv[1]);
      return 1;
    }
    if (got == 0) break;
    size_t filled = kept + static_cast<size_t>(got);
    const char* at = block;
    const char* end = block + filled;
    while (const void* hit = memmem(at, end - at, needle, needle_size)) {
      ++found;
      at = static_cast<const char*>(hit) + 1;
    }
    kept = filled < needle_size - 1 ? filled : needle_size - 1;
    memmove(block, end - kept, kept);
  }
  close(fd);
  printf("%llu\n", found);
  return 0;
}
