// Byte string search. A payload is scanned 32 or 16 start offsets at a time
// (as wide as the processor compares), the rest one by one: at each offset
// two bytes of the string, at the probe places, are compared with the (one
// or two) values each may have; only where both fit is the whole string
// compared. Choosing the probes among the string's rarest bytes keeps those
// full comparisons few.
#include "match/byte_search.h"

#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// How often a byte value turns up in typical payloads (text protocols with
// some binary), in rough parts per thousand: only the order matters.
int commonness(unsigned char byte) {
  // Lower-case letters by their frequency in English text.
  static constexpr int kLetters[26] = {82, 15, 28, 43, 127, 22, 20, 61, 70, 2,  8, 40, 24,
                                       67, 75, 19, 1,  60,  63, 91, 28, 10, 24, 2, 20, 1};
  if (byte >= 'a' && byte <= 'z') return kLetters[byte - 'a'];
  if (byte >= 'A' && byte <= 'Z') return kLetters[byte - 'A'] / 8;
  if (byte == ' ') return 150;
  if (byte == 0x00 || byte == 0xff) return 40;
  if (byte >= '0' && byte <= '9') return 10;
  if (strchr("\r\n.,/-:=&;\"'", byte) != nullptr) return 15;
  return 3;
}

// Whether the string starts at candidate (size bytes there are readable).
bool holds_at(const ByteSearch& search, const uint8_t* candidate) {
  if (!search.translated) return memcmp(candidate, search.bytes, search.size) == 0;
  for (size_t j = 0; j < search.size; ++j) {
    if (search.translate[candidate[j]] != search.bytes[j]) return false;
  }
  return true;
}

// Whether the probe bytes fit at candidate (size bytes there are readable).
bool probes_fit(const ByteSearch& search, const uint8_t* candidate) {
  for (int p = 0; p < 2; ++p) {
    uint8_t byte = candidate[search.probe_at[p]];
    if (byte != search.probe_one[p] && byte != search.probe_other[p]) return false;
  }
  return true;
}

// Vector scans over the start offsets from *next on, whole vectors at a
// time while both probe loads stay inside the payload (start i + lane reads
// at most i + lane + size - 1, below length when i + lane < starts). Each
// returns true when it found the string, otherwise leaves in *next the first
// start offset it did not look at. Where 16 offsets or more remain
// unlooked-at, the 16-wide scan ends with one vector that overlaps the last
// one instead of leaving them to the byte loop.
#if defined(__x86_64__)
__attribute__((target("avx2"))) bool scan_32(const ByteSearch& search, const uint8_t* payload,
                                             size_t starts, size_t* next) {
  const uint8_t* first = payload + search.probe_at[0];
  const uint8_t* second = payload + search.probe_at[1];
  __m256i first_one = _mm256_set1_epi8(static_cast<char>(search.probe_one[0]));
  __m256i first_other = _mm256_set1_epi8(static_cast<char>(search.probe_other[0]));
  __m256i second_one = _mm256_set1_epi8(static_cast<char>(search.probe_one[1]));
  __m256i second_other = _mm256_set1_epi8(static_cast<char>(search.probe_other[1]));
  size_t i = *next;
  for (; i + 32 <= starts; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + i));
    __m256i fit = _mm256_and_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(a, first_one), _mm256_cmpeq_epi8(a, first_other)),
        _mm256_or_si256(_mm256_cmpeq_epi8(b, second_one), _mm256_cmpeq_epi8(b, second_other)));
    for (auto lanes = static_cast<uint32_t>(_mm256_movemask_epi8(fit)); lanes != 0;
         lanes &= lanes - 1) {
      if (holds_at(search, payload + i + __builtin_ctz(lanes))) return true;
    }
  }
  *next = i;
  return false;
}
#endif

#if defined(__SSE2__)
bool scan_16(const ByteSearch& search, const uint8_t* payload, size_t starts, size_t* next) {
  const uint8_t* first = payload + search.probe_at[0];
  const uint8_t* second = payload + search.probe_at[1];
  __m128i first_one = _mm_set1_epi8(static_cast<char>(search.probe_one[0]));
  __m128i first_other = _mm_set1_epi8(static_cast<char>(search.probe_other[0]));
  __m128i second_one = _mm_set1_epi8(static_cast<char>(search.probe_one[1]));
  __m128i second_other = _mm_set1_epi8(static_cast<char>(search.probe_other[1]));
  size_t i = *next;
  if (starts < 16) return false;
  while (i < starts) {
    if (i + 16 > starts) i = starts - 16;  // the last vector, overlapping
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + i));
    __m128i fit =
        _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, first_one), _mm_cmpeq_epi8(a, first_other)),
                      _mm_or_si128(_mm_cmpeq_epi8(b, second_one), _mm_cmpeq_epi8(b, second_other)));
    for (auto lanes = static_cast<unsigned>(_mm_movemask_epi8(fit)); lanes != 0;
         lanes &= lanes - 1) {
      if (holds_at(search, payload + i + __builtin_ctz(lanes))) return true;
    }
    i += 16;
  }
  *next = i;
  return false;
}
#endif

}  // namespace

bool prepare_byte_search(ByteSearch* search, const unsigned char* bytes, size_t size,
                         const unsigned char* translate) {
  *search = ByteSearch{bytes, size, translate != nullptr};
  if (translate != nullptr) memcpy(search->translate, translate, sizeof search->translate);
#if defined(__x86_64__)
  search->wide = __builtin_cpu_supports("avx2");
#endif
  if (size == 0) return true;
  // For each place, its payload byte values and how common they are
  // together; the two least common places become the probes.
  int best[2] = {-1, -1};
  int best_commonness[2] = {0, 0};
  for (size_t j = 0; j < size; ++j) {
    unsigned char values[2] = {bytes[j], bytes[j]};
    int count = 0;
    int together = 0;
    for (int b = 0; b < 256; ++b) {
      auto byte = static_cast<unsigned char>(b);
      if ((translate != nullptr ? translate[byte] : byte) != bytes[j]) continue;
      if (count == 2) return false;
      values[count++] = byte;
      together += commonness(byte);
    }
    int rank = best[0] < 0 || together < best_commonness[0]   ? 0
               : best[1] < 0 || together < best_commonness[1] ? 1
                                                              : 2;
    if (rank == 2) continue;
    if (rank == 0) {
      best[1] = best[0];
      best_commonness[1] = best_commonness[0];
      search->probe_at[1] = search->probe_at[0];
      search->probe_one[1] = search->probe_one[0];
      search->probe_other[1] = search->probe_other[0];
    }
    best[rank] = static_cast<int>(j);
    best_commonness[rank] = together;
    search->probe_at[rank] = j;
    search->probe_one[rank] = values[0];
    search->probe_other[rank] = values[1];
  }
  // A string of one byte probes its one place twice.
  if (best[1] < 0) {
    search->probe_at[1] = search->probe_at[0];
    search->probe_one[1] = search->probe_one[0];
    search->probe_other[1] = search->probe_other[0];
  }
  return true;
}

bool byte_search_finds(const ByteSearch& search, const uint8_t* payload, size_t length) {
  size_t size = search.size;
  if (size == 0) return true;
  if (length < size) return false;
  size_t starts = length - size + 1;  // the offsets where the string would fit
  size_t i = 0;
#if defined(__x86_64__)
  if (search.wide && scan_32(search, payload, starts, &i)) return true;
#endif
#if defined(__SSE2__)
  if (scan_16(search, payload, starts, &i)) return true;
#endif
  for (; i < starts; ++i) {
    if (probes_fit(search, payload + i) && holds_at(search, payload + i)) return true;
  }
  return false;
}
