// The libpcap floor of the benchmark: the least a program must do to read a
// capture file through libpcap, which is to take each record and look at its
// length. The file is opened the way pavex opens it, with a 1 MiB stdio
// buffer, so that the floor moves as many bytes per read(2) as pavex does.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>

namespace {

char buffer[1 << 20];

void add_length(u_char* user, const struct pcap_pkthdr* header, const u_char* /*bytes*/) {
  *reinterpret_cast<uint64_t*>(user) += header->caplen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pavex_bench_floor <capture.pcap>\n");
    return 2;
  }
  FILE* stream = fopen(argv[1], "rb");
  if (stream == nullptr) {
    perror(argv[1]);
    return 1;
  }
  setvbuf(stream, buffer, _IOFBF, sizeof buffer);
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* capture = pcap_fopen_offline(stream, error);
  if (capture == nullptr) {
    fprintf(stderr, "pavex_bench_floor: %s\n", error);
    return 1;
  }
  uint64_t total = 0;
  if (pcap_loop(capture, -1, add_length, reinterpret_cast<u_char*>(&total)) == -1) {
    pcap_perror(capture, "pavex_bench_floor");
    return 1;
  }
  printf("%llu\n", static_cast<unsigned long long>(total));
  pcap_close(capture);
  return 0;
}
