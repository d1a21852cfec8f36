// Time stamps of the header line (-t, -T) and the pacing of a replayed
// capture file (-D). The relative printer and the pacer each start with a
// first-packet function that records its reference and then hands its slot
// to its successor.
#pragma once

#include <pcap/pcap.h>

#include "run/run_settings.h"

// Local date and time of the packet: "YYYY/MM/DD hh:mm:ss.uuuuuu ".
void stamp_absolute(const struct pcap_pkthdr* header);
// Takes the packet as the reference, installs stamp_relative and prints
// through it ("+0.000000 ").
void stamp_relative_first(const struct pcap_pkthdr* header);
// Time since the previous reported packet: "+S.uuuuuu ", or "-S.uuuuuu "
// when the packet is stamped earlier than the previous one.
void stamp_relative(const struct pcap_pkthdr* header);
// Takes the packet as the reference and installs pace_next; does not wait.
void pace_first(const struct pcap_pkthdr* header);
// Waits for the recorded gap since the previous reported packet; a stamp that
// goes backwards does not wait at all.
void pace_next(const struct pcap_pkthdr* header);

// later minus earlier, with a borrow from the seconds when the microseconds
// of later are the smaller.
Stamp stamp_difference(Stamp later, Stamp earlier);
