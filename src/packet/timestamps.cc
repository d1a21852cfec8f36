// Time-stamp printers and replay pacers.
#include "packet/timestamps.h"

#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <ctime>

#include "run/finish.h"

namespace {

Stamp stamp_of(const struct pcap_pkthdr* header) {
  return Stamp{static_cast<long>(header->ts.tv_sec), static_cast<long>(header->ts.tv_usec)};
}

}  // namespace

Stamp stamp_difference(Stamp later, Stamp earlier) {
  Stamp d{later.seconds - earlier.seconds, 0};
  if (later.micros >= earlier.micros) {
    d.micros = later.micros - earlier.micros;
  } else {
    d.seconds -= 1;
    d.micros = 1000000 - (earlier.micros - later.micros);
  }
  return d;
}

void stamp_absolute(const struct pcap_pkthdr* header) {
  time_t seconds = header->ts.tv_sec;
  const struct tm* t = localtime(&seconds);
  if (t == nullptr) return;  // a time the C library cannot represent
  printf("%02d/%02d/%02d %02d:%02d:%02d.%06d ", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
         t->tm_hour, t->tm_min, t->tm_sec, static_cast<int>(header->ts.tv_usec));
}

void stamp_relative_first(const struct pcap_pkthdr* header) {
  run.timestamp_printer = stamp_relative;
  run.last_stamp = stamp_of(header);
  stamp_relative(header);
}

void stamp_relative(const struct pcap_pkthdr* header) {
  Stamp now = stamp_of(header);
  Stamp d = stamp_difference(now, run.last_stamp);
  if (d.seconds >= 0) {
    printf("+%ld.%06ld ", d.seconds, d.micros);
  } else {
    // A packet stamped before the previous one (merged and multi-queue
    // captures go back in time): the signed gap, as tcpdump -ttt prints it.
    // The borrow left the microseconds counting up from a whole negative
    // second; they are carried into the seconds first (damaged microsecond
    // fields included), without a product that extreme stamps could
    // overflow.
    long seconds = d.seconds + d.micros / 1000000;
    long micros = d.micros % 1000000;
    if (micros < 0) {
      micros += 1000000;
      seconds -= 1;
    }
    if (seconds >= 0) {
      printf("+%ld.%06ld ", seconds, micros);
    } else {
      // The magnitude of seconds + micros / 10^6, in unsigned arithmetic so
      // that the most negative seconds value has one too.
      unsigned long whole = 0UL - static_cast<unsigned long>(seconds);
      unsigned long fraction = 0;
      if (micros != 0) {
        whole -= 1;
        fraction = 1000000UL - static_cast<unsigned long>(micros);
      }
      printf("-%lu.%06lu ", whole, fraction);
    }
  }
  run.last_stamp = now;
}

void pace_first(const struct pcap_pkthdr* header) {
  run.pacer = pace_next;
  run.last_pace_stamp = stamp_of(header);
  pace_next(header);
}

void pace_next(const struct pcap_pkthdr* header) {
  Stamp now = stamp_of(header);
  Stamp d = stamp_difference(now, run.last_pace_stamp);
  run.last_pace_stamp = now;
  // Normalise through a total, so that damaged microsecond fields can neither
  // make a negative wait nor an invalid one.
  long long total_us = static_cast<long long>(d.seconds) * 1000000 + d.micros;
  if (total_us <= 0) return;
  struct timespec wait = {static_cast<time_t>(total_us / 1000000),
                          static_cast<long>(total_us % 1000000) * 1000};
  // One wait; a signal cuts it short and the rest is not made up, so a
  // terminating signal ends the run without delay. A signal that came just
  // before the wait would be lost to it and hold the run for the whole gap:
  // signals are held back while the flag is tested, and ppoll lets them in
  // again atomically as the wait begins.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous);
  if (pending_signal == 0) ppoll(nullptr, 0, &wait, &previous);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}
