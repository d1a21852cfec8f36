// Every fixed text that the program prints, and its exit statuses, in one
// place, so that they are easy to check against the documentation.
#pragma once

namespace msg {

// Command line.
inline constexpr const char kUsage[] =
    "usage: pavex <-hXViwqpevxlDtTRM> <-IO pcap_dump> <-n num> <-d dev> <-A num>\n"
    "                <-s snaplen> <-S limitlen> <-W normal|byline|none> <-c cols>\n"
    "                <-P char> <-F file> <match expression> <bpf filter>\n";
// --help: the usage text, then one line for each option.
inline constexpr const char kHelpOptions[] =
    "\n"
    "  -h                 print the usage text and exit\n"
    "  -V, --version      print the version and exit\n"
    "  -X                 the match expression is hexadecimal bytes (4142, 0x4142)\n"
    "  -i                 ignore ASCII letter case (escapes are lowered: \\W is \\w)\n"
    "  -w                 the expression must match a whole word\n"
    "  -q                 quiet: no banners, marks or exit line (-qq: no payloads)\n"
    "  -p                 do not put the device into promiscuous mode\n"
    "  -e                 also match packets with an empty payload\n"
    "  -v                 report the packets that do not match\n"
    "  -x                 print payloads as a hexadecimal dump\n"
    "  -l                 line-buffer standard output\n"
    "  -D                 replay a capture file at its recorded pace\n"
    "  -t                 print the capture time on each header line\n"
    "  -T                 time since the previous report on each header line\n"
    "  -R                 do not give up root (needed when run as an ordinary user)\n"
    "  -M                 '.' does not match a newline\n"
    "  -I file            read this capture file ('-' is standard input)\n"
    "  -O file            write the reported packets to this capture file\n"
    "  -n num             stop after num matches (the next match ends the run)\n"
    "  -d dev             capture live from this device\n"
    "  -A num             after a match, also report the next num packets\n"
    "  -s snaplen         bytes captured of each packet (live capture)\n"
    "  -S limitlen        match and print at most this many bytes of each payload\n"
    "  -W mode            payload layout: normal, byline or none\n"
    "  -c cols            output width in columns (default: the terminal's)\n"
    "  -P char            character shown for unprintable bytes\n"
    "  -F file            read the filter from the first line of this file\n"
    "      --help         print this help and exit\n"
    "      --count        print only the number of matched packets; status 1 if 0\n"
    "      --progress     show a progress meter on standard error\n"
    "      --buffer-size=KiB  kernel ring for a live capture (default 2048 KiB)\n"
    "      --ipv6         also search IPv6 packets (TCP, UDP and ICMPv6)\n"
    "      --vlan         read frames past up to two VLAN tags\n"
    "\n"
    "A filter without a match expression needs '': pavex -I f '' tcp port 80\n"
    "Every detail: man pavex\n";
inline constexpr const char kVersionFormat[] = "pavex: V%s, %s\n";
inline constexpr const char kUnknownWrap[] = "fatal: unknown wrap method '%s'\n";
inline constexpr const char kInvalidBufferSize[] =
    "fatal: --buffer-size takes a number of KiB from 1 to 2097151, not '%s'\n";
inline constexpr const char kHexDumpWithWrap[] =
    "fatal: -x (hex dump) is incompatible with -W (alternate format)\n";

// Start-up and exit.
inline constexpr const char kInputBanner[] = "input: %s\n";
inline constexpr const char kOutputBanner[] = "output: %s\n";
inline constexpr const char kInterfaceBanner[] = "interface: %s";
inline constexpr const char kExitLine[] = "exit\n";
inline constexpr const char kStatistics[] = "%d received, %d dropped\n";
// --count: the number of matched packets, all that the run prints.
inline constexpr const char kCountLine[] = "%llu\n";
// --progress: the meter, for a capture file and for a live capture or pipe
// (from a pipe kProgressPipe comes first). The words after the counts are
// "packet" or "packets", "match" or "matches".
inline constexpr const char kProgressFile[] = "%.1f of %.1f MB (%d%%), %llu %s, %llu %s, %s left";
inline constexpr const char kProgressPipe[] = "%.1f MB, ";
inline constexpr const char kProgressStream[] = "%llu %s (%llu/s), %llu %s";
inline constexpr const char kProgressDrops[] = ", %u dropped";
inline constexpr const char kPrivilegeDropFailed[] = "attempt to drop privileges failed";
// The drop's proof failed: kPrivilegeDropFailed and one of the two reasons.
inline constexpr const char kPrivilegeProofFailed[] = "%s: %s\n";
inline constexpr const char kOldGroupReachable[] = "the old group can still be taken back";
inline constexpr const char kOldUserReachable[] = "the old user can still be taken back";
// A start-up failure whose text (libpcap's, or a path and its reason) names
// the reason itself.
inline constexpr const char kReasonLine[] = "%s\n";
inline constexpr const char kUnsupportedLink[] = "fatal: unsupported interface type %d\n";
inline constexpr const char kOutputOpenFailed[] = "fatal: %s\n";
// -O names the capture file that -I reads: writing would destroy it.
inline constexpr const char kOutputIsInput[] = "fatal: output file %s is the input file\n";
inline constexpr const char kLoopPrefix[] = "pcap loop";
inline constexpr const char kNoSuitableDevice[] = "no suitable device found";
// A write to the -O file (named by its path) or to standard output failed.
inline constexpr const char kWriteFailed[] = "fatal: %s: %s\n";
inline constexpr const char kStandardOutputName[] = "standard output";

// Compressed captures: the input as given, the format, and the reason, which
// is the codec library's own text or one of the texts below.
inline constexpr const char kDamagedStream[] = "%s: damaged %s stream: %s\n";
inline constexpr const char kUnreadableStream[] = "%s: cannot read %s stream: %s\n";
inline constexpr const char kStreamCutShort[] = "unexpected end of data";
inline constexpr const char kCorruptData[] = "corrupt data";
inline constexpr const char kOutOfMemory[] = "out of memory";
inline constexpr const char kUnsupportedOptions[] = "unsupported options";
inline constexpr const char kTrailingGarbage[] = "data after the zero padding at its end";
inline constexpr const char kNeedsDictionary[] = "the frame needs a dictionary to be read";
// A zstd frame whose window is beyond the decoder's limit: the input, the
// window the frame asks for and the limit (MiB), and the input again.
inline constexpr const char kZstdWindowTooLarge[] =
    "%s: cannot read zstd stream: the frame asks for a %llu MiB window, beyond the %llu MiB "
    "limit; zstd -d --long=31 -c %s | pavex -I - ... reads it\n";

// Filter.
// The wrapper around the user's filter words: IPv4 only, or with --ipv6 IPv4
// and IPv6. Under --vlan on Ethernet each depth of tags adds the same test
// behind "vlan", nested, since "vlan" moves the offsets of everything after it.
inline constexpr const char kFilterWrapper[] = "ip and ( %s)";
inline constexpr const char kFilterWrapperIpv6[] = "(ip or ip6) and ( %s)";
inline constexpr const char kFilterVlanOpen[] = " or (vlan and (";
inline constexpr const char kFilterVlanClose[] = "))";
// Under --vlan on Ethernet, the wrapper around words that hold the keyword
// "vlan" themselves: the words are left at the untagged offsets, where
// libpcap reads their tags as tcpdump does, and the test for IP behind up to
// two tags reads the EtherTypes at fixed places, which no "vlan" moves.
inline constexpr const char kFilterTagWordsWrapper[] =
    "(ether[12:2] = 0x0800 or ((ether[12:2] = 0x8100 or ether[12:2] = 0x88a8 or "
    "ether[12:2] = 0x9100) and (ether[16:2] = 0x0800 or ((ether[16:2] = 0x8100 or "
    "ether[16:2] = 0x88a8 or ether[16:2] = 0x9100) and ether[20:2] = 0x0800)))) and ( %s)";
inline constexpr const char kFilterTagWordsWrapperIpv6[] =
    "(ether[12:2] = 0x0800 or ether[12:2] = 0x86dd or ((ether[12:2] = 0x8100 or "
    "ether[12:2] = 0x88a8 or ether[12:2] = 0x9100) and (ether[16:2] = 0x0800 or "
    "ether[16:2] = 0x86dd or ((ether[16:2] = 0x8100 or ether[16:2] = 0x88a8 or "
    "ether[16:2] = 0x9100) and (ether[20:2] = 0x0800 or ether[20:2] = 0x86dd))))) and ( %s)";
inline constexpr const char kFilterBanner[] = "filter: %s\n";
inline constexpr const char kFilterFileFailed[] = "fatal: unable to get filter from %s: %s\n";
inline constexpr const char kFilterLineTooLong[] =
    "fatal: the first line of %s is longer than the %zu bytes a filter line may hold\n";
inline constexpr const char kFilterFileEmpty[] = "file is empty";
inline constexpr const char kCompilePrefix[] = "pcap compile";
// The line after libpcap's reason for a filter that does not compile: the
// filter words, the operand read as the match expression, and every operand
// as the filter, which was tried next; or the first line of the filter file
// (its length, the text, the file) and the match expression.
inline constexpr const char kFilterWordsNoCompile[] =
    "the filter '%s' does not compile with '%s' as the match expression, nor does '%s' without "
    "one\n";
inline constexpr const char kFilterFileNoCompile[] = "the filter '%.*s' from %s does not compile\n";
inline constexpr const char kFilterFileNoCompileWithMatch[] =
    "the filter '%.*s' from %s does not compile ('%s' is the match expression)\n";
inline constexpr const char kSetPrefix[] = "pcap set";
// The installed filter passes no packet at all: libpcap's optimiser reduces
// it to a rejection.
inline constexpr const char kFilterRejectsAll[] = "warning: the filter rejects every packet\n";

// Pattern.
inline constexpr const char kHexWithRegexSwitches[] =
    "fatal: regex switches are incompatible with binary matching\n";
inline constexpr const char kInvalidHex[] = "fatal: invalid hex string specified\n";
inline constexpr const char kRegexCompile[] = "regex compile: %s\n";
inline constexpr const char kFastmapFailed[] = "fastmap compile failed";
inline constexpr const char kMatchBanner[] = "%smatch: %s%s\n";
inline constexpr const char kWordWrapper[] = "((^%s\\W)|(\\W%s$)|(\\W%s\\W))";
inline constexpr const char kSearchFailed[] = "she's dead, jim\n";

}  // namespace msg

// Statuses handed to finish_run; the operating system reports the low 8 bits.
inline constexpr int kStatusDone = 0;            // file exhausted, or match limit passed
inline constexpr int kStatusStartupFailed = -1;  // exit status 255
inline constexpr int kStatusSearchFailed = -2;   // exit status 254
inline constexpr int kStatusWriteFailed = -1;    // exit status 255: output was lost
inline constexpr int kStatusNoneCounted = 1;     // --count found no packet
