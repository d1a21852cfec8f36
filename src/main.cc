// pavex: searches the payloads of IPv4 packets, live or from a capture file.
#include "run/startup.h"

int main(int argc, char** argv) {
  run_pavex(argc, argv);
}
