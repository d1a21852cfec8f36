// Filter assembly and the filter step of start-up.
#include "run/filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "packet/link_header.h"
#include "run/capture_files.h"
#include "run/finish.h"
#include "run/messages.h"
#include "run/options.h"
#include "run/run_settings.h"
#include "run/waits.h"

namespace {

// Only the first line of a filter file counts, and it may hold at most this
// many bytes, its line end left aside.
constexpr size_t kFilterLineLimit = 1022;
// What is read of the first line: the longest line, a carriage return and a
// line feed, and the NUL. A longer line shows itself by filling it.
constexpr int kFilterReadLimit = kFilterLineLimit + 3;

// libpcap's refusal of an expression that its optimiser reduces to nothing.
constexpr char kLibpcapRejectsAll[] = "expression rejects all packets";

// How many VLAN tags the wrapper looks behind: under --vlan on Ethernet, the
// one link type of those read past tags whose tags libpcap's "vlan" reads.
int vlan_depth() {
  if (run.vlan == 0 || run.capture == nullptr) return 0;
  return pcap_datalink(run.capture) == DLT_EN10MB ? kMaxVlanTags : 0;
}

// Whether text holds libpcap's keyword "vlan": a word of its own, as
// libpcap's scanner reads it. A name runs over letters, digits, '-', '_' and
// '.' and ends in a letter, a digit or '.', so "vlan" inside a longer name
// ("vlan-gw", "vlan.example") is a name, and so is anything behind a
// backslash up to a blank or a parenthesis; keywords are in lower case.
bool holds_vlan_keyword(const char* text) {
  auto in_name = [](char c) {
    return isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  };
  auto ends_name = [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0 || c == '.'; };
  const char* p = text;
  while (*p != '\0') {
    if (*p == '\\') {
      p += 1 + strcspn(p + 1, " !()\n\t");
    } else if (isalnum(static_cast<unsigned char>(*p)) != 0) {
      const char* end = p;
      const char* name_end = p;
      for (; in_name(*end); ++end) {
        if (ends_name(*end)) name_end = end + 1;
      }
      if (name_end - p == 4 && strncmp(p, "vlan", 4) == 0) return true;
      p = name_end;
    } else {
      ++p;
    }
  }
  return false;
}

// The wrapper around inner: "ip and ( inner)", or with --ipv6 "(ip or ip6)
// and ( inner)". Under --vlan on Ethernet it is repeated, nested, behind
// "vlan" up to the tag depth, so that every depth meets the user's words at
// its own offsets. Words that test tags themselves ("vlan", "vlan 6") would
// find an IP EtherType where they look for a tag there: they are read at the
// untagged offsets, as tcpdump reads them, behind a test of the EtherTypes at
// fixed places for IP behind up to the tag depth.
char* wrap(const char* inner, size_t inner_len) {
  const char* format = run.ipv6 != 0 ? msg::kFilterWrapperIpv6 : msg::kFilterWrapper;
  int depth = vlan_depth();
  if (depth != 0 && holds_vlan_keyword(inner)) {
    static_assert(kMaxVlanTags == 2, "the tag words wrapper reads past two tags");
    format = run.ipv6 != 0 ? msg::kFilterTagWordsWrapperIpv6 : msg::kFilterTagWordsWrapper;
    depth = 0;
  }
  size_t one = strlen(format) - 2 + inner_len;
  size_t size = (one + strlen(msg::kFilterVlanOpen) + strlen(msg::kFilterVlanClose)) *
                    static_cast<size_t>(depth + 1) +
                1;
  char* result = static_cast<char*>(calloc(size, 1));
  if (result == nullptr) return nullptr;
  char* end = result;
  for (int level = 0; level <= depth; ++level) {
    if (level != 0) end = stpcpy(end, msg::kFilterVlanOpen);
    end += snprintf(end, size - static_cast<size_t>(end - result), format, inner);
  }
  for (int level = 0; level < depth; ++level) end = stpcpy(end, msg::kFilterVlanClose);
  return result;
}

// Compiles filter_text against the device's net mask, without optimisation.
// libpcap's compiler is reentrant, so a compile after a failed one starts
// from a clean scanner without any reset of ours.
bool compile_filter() {
  return pcap_compile(run.capture, &run.compiled_filter, run.filter_text, 0, run.device_mask) == 0;
}

// Whether the filter passes no packet at all, as libpcap's optimiser finds
// when it compiles it once more: libpcap 1.10 then refuses the expression
// with this text, others give a program of a lone rejection.
bool rejects_every_packet() {
  bpf_program optimised = {};
  if (pcap_compile(run.capture, &optimised, run.filter_text, 1, run.device_mask) != 0) {
    return strcmp(pcap_geterr(run.capture), kLibpcapRejectsAll) == 0;
  }
  bool rejects = optimised.bf_len == 1 && optimised.bf_insns[0].code == (BPF_RET | BPF_K) &&
                 optimised.bf_insns[0].k == 0;
  pcap_freecode(&optimised);
  return rejects;
}

// libpcap's reason for a filter that does not compile, as it always was, then
// the line that explanation makes: libpcap names no text, and a word meant as
// another program's option argument or file lands easily among the filter
// words or in the match expression.
[[noreturn]] __attribute__((format(printf, 1, 2))) void compile_failed(const char* explanation,
                                                                       ...) {
  // The filter is compiled for the capture's link type, which a damaged
  // compressed stream can garble: name the damage then.
  if (!report_input_failure()) {
    pcap_perror(run.capture, msg::kCompilePrefix);
    va_list args;
    va_start(args, explanation);
    vfprintf(stderr, explanation, args);
    va_end(args);
  }
  finish_run(kStatusStartupFailed);
}

// The words joined by blanks, as the user typed them.
std::string joined(char* const* words) {
  std::string text;
  for (char* const* w = words; *w != nullptr; ++w) {
    if (w != words) text += ' ';
    text += *w;
  }
  return text;
}

// Reads the first line of the filter file (at most limit - 1 bytes of it,
// its line feed included, as fgets reads it) into line. A regular file is
// read as it always was; a FIFO, a pipe or a device is read through the
// waits that a terminating signal ends: neither a FIFO without a writer nor
// one whose writer sends nothing may hold the run. Returns false with errno
// set when nothing could be read (EINTR after a signal), or with errno 0 when
// the file held nothing.
bool read_first_line(const char* path, char* line, int limit) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status = {};
  int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &status) != 0 || flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return false;
  }
  bool got = false;
  if (S_ISREG(status.st_mode)) {
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
      close(fd);
      return false;
    }
    got = fgets(line, limit, file) != nullptr;
    if (!got && ferror(file) == 0) errno = 0;  // the end, not a failed read
    int saved_errno = errno;
    fclose(file);
    errno = saved_errno;
    return got;
  }
  size_t used = 0;
  auto room = static_cast<size_t>(limit - 1);
  while (used < room && memchr(line, '\n', used) == nullptr) {
    ssize_t count = read_when_ready(fd, line + used, room - used);
    if (count == 0 && used == 0) errno = 0;  // the end, not a failed read
    if (count <= 0) break;
    used += static_cast<size_t>(count);
  }
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  if (used == 0) return false;
  const char* end = static_cast<const char*>(memchr(line, '\n', used));
  if (end != nullptr) used = static_cast<size_t>(end - line) + 1;
  line[used] = '\0';
  return true;
}

void filter_from_file() {
  char line[kFilterReadLimit];
  if (!read_first_line(run.filter_path, line, kFilterReadLimit)) {
    finish_if_signalled();  // the wait for the file's first line was cut short
    // errno still tells why the open or the read failed, if one did.
    fprintf(stderr, msg::kFilterFileFailed, run.filter_path,
            errno != 0 ? strerror(errno) : msg::kFilterFileEmpty);
    print_usage(-1);
  }
  // A line cut short would be another filter, one that selects other
  // packets: a line too long is refused, never cut.
  size_t length = strlen(line);
  size_t text = length;
  if (text > 0 && line[text - 1] == '\n') --text;
  if (text > 0 && line[text - 1] == '\r') --text;
  if (text > kFilterLineLimit) {
    fprintf(stderr, msg::kFilterLineTooLong, run.filter_path, kFilterLineLimit);
    print_usage(-1);
  }
  // Of a line that fills the limit, its line end is not part of the filter.
  if (length > kFilterLineLimit) line[kFilterLineLimit] = '\0';
  run.filter_text = filter_from_text(line);
  if (compile_filter()) return;
  int shown = static_cast<int>(text);
  if (run.pattern_text == nullptr) {
    compile_failed(msg::kFilterFileNoCompile, shown, line, run.filter_path);
  }
  compile_failed(msg::kFilterFileNoCompileWithMatch, shown, line, run.filter_path,
                 run.pattern_text);
}

void filter_from_words(char** words) {
  run.filter_text = filter_from_args(words);
  if (compile_filter()) return;
  // The words do not compile on their own: take the command line to hold no
  // match expression and read the first operand as the filter's first word.
  free(run.filter_text);
  run.filter_text = filter_from_args(words - 1);
  if (!compile_filter()) {
    compile_failed(msg::kFilterWordsNoCompile, joined(words).c_str(), words[-1],
                   joined(words - 1).c_str());
  }
  run.pattern_text = nullptr;
}

}  // namespace

char* filter_from_text(char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') *p = ' ';
  }
  return wrap(text, strlen(text));
}

char* filter_from_args(char* const* words) {
  if (words == nullptr || words[0] == nullptr) return nullptr;
  size_t total = 0;
  size_t count = 0;
  for (char* const* w = words; *w != nullptr; ++w, ++count) total += strlen(*w);
  char* joined = static_cast<char*>(calloc(total + count + 1, 1));
  if (joined == nullptr) return nullptr;
  char* end = joined;
  for (char* const* w = words; *w != nullptr; ++w) {
    size_t n = strlen(*w);
    memcpy(end, *w, n);
    end[n] = ' ';
    end += n + 1;
  }
  char* result = wrap(joined, total + count);
  free(joined);
  return result;
}

void install_filter(char** words) {
  if (run.filter_path != nullptr) {
    filter_from_file();
  } else if (words[0] != nullptr) {
    filter_from_words(words);
  }
  if (run.filter_text == nullptr) return;
  if (run.quiet_level == 0 && printf(msg::kFilterBanner, run.filter_text) < 0) {
    note_output_error(errno);
  }
  if (pcap_setfilter(run.capture, &run.compiled_filter) != 0) {
    pcap_perror(run.capture, msg::kSetPrefix);
    finish_run(kStatusStartupFailed);
  }
  if (rejects_every_packet()) fputs(msg::kFilterRejectsAll, stderr);
}
