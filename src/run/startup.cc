// Start-up, in order: signal handlers, command line, capture source,
// privilege drop, banners, filter, pattern, link type, output file, terminal
// width, capture loop. Each step is a function below; run_pavex lists them.
#include "run/startup.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "match/pattern.h"
#include "output/printers.h"
#include "packet/link_header.h"
#include "packet/on_packet.h"
#include "run/capture_files.h"
#include "run/filter.h"
#include "run/finish.h"
#include "run/messages.h"
#include "run/options.h"
#include "run/run_settings.h"

RunSettings run;

namespace {

// How late the kernel may retire a ring block after the read time-out.
constexpr int kRingTimerSlackMs = 50;

[[noreturn]] void fail_with_errno(const char* text) {
  perror(text);
  finish_run(kStatusStartupFailed);
}

// With -O - the capture owns standard output; the text goes to standard error.
void reserve_standard_output_for_capture() {
  if (run.output_path == nullptr || strcmp(run.output_path, "-") != 0) return;
  if (!give_standard_output_to_capture()) fail_with_errno(msg::kStandardOutputName);
}

void take_match_expression(int argc, char** argv) {
  if (optind < argc) run.pattern_text = argv[optind++];
}

void open_capture_file() {
  // Only the open needs the identity the run started with: not a byte of the
  // capture is read before the drop.
  FILE* source = open_capture_source(run.input_path, run.error_text);
  if (source == nullptr) fail_with_errno(run.error_text);
  finish_if_signalled();
  shed_privileges();
  run.capture = read_capture_source(source, run.input_path, run.error_text);
  if (run.capture == nullptr) {
    finish_if_signalled();  // the wait for the input's first bytes was cut short
    if (report_input_failure()) finish_run(kStatusStartupFailed);
    fail_with_errno(run.error_text);
  }
  finish_if_signalled();
  // Refused before anything is written: the output file is created empty.
  if (run.output_path != nullptr && output_is_input(run.output_path)) {
    fprintf(stderr, msg::kOutputIsInput, run.output_path);
    finish_run(kStatusStartupFailed);
  }
  run.live_source = 0;
  if (printf(msg::kInputBanner, run.input_path) < 0) note_output_error(errno);
}

// The device libpcap would choose: the first one it lists, unless that is a
// loopback device (then there is no real network device to propose).
const char* default_device() {
  static char name[256];
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, run.error_text) == -1) return nullptr;
  const char* result = nullptr;
  if (devices == nullptr || (devices->flags & PCAP_IF_LOOPBACK) != 0) {
    snprintf(run.error_text, sizeof run.error_text, "%s", msg::kNoSuitableDevice);
  } else {
    snprintf(name, sizeof name, "%s", devices->name);
    result = name;
  }
  pcap_freealldevs(devices);
  return result;
}

void print_interface_banner() {
  printf(msg::kInterfaceBanner, run.device_name);
  if (run.device_net != 0 && run.device_mask != 0) {
    struct in_addr address = {};
    address.s_addr = run.device_net;
    printf(" (%s/", inet_ntoa(address));
    address.s_addr = run.device_mask;
    printf("%s)", inet_ntoa(address));
  }
  putchar('\n');
  // inet_ntoa leaves errno alone, so it still holds the reason of a failed
  // write among these.
  note_output_error(errno);
}

void open_live_device() {
  if (run.device_name == nullptr) {
    run.device_name = default_device();
    if (run.device_name == nullptr) fail_with_errno(run.error_text);
  }
  run.capture = pcap_open_live(run.device_name, run.snaplen, run.promiscuous, run.read_timeout_ms,
                               run.error_text);
  if (run.capture == nullptr) fail_with_errno(run.error_text);
  finish_if_signalled();
  shed_privileges();
  bpf_u_int32 net = 0;
  bpf_u_int32 mask = 0;
  if (pcap_lookupnet(run.device_name, &net, &mask, run.error_text) == -1) {
    perror(run.error_text);
    net = 0;
    mask = 0;
  }
  run.device_net = net;
  run.device_mask = mask;
  if (run.quiet_level == 0) print_interface_banner();
}

// The word-mode expression and the filter text are not needed once the
// pattern is compiled.
void release_start_up_texts() {
  free(run.filter_text);
  run.filter_text = nullptr;
  if (run.word_mode != 0 && run.pattern_text != nullptr) {
    free(run.pattern_text);
    run.pattern_text = nullptr;
  }
}

void choose_link_header() {
  int link_type = pcap_datalink(run.capture);
  if (!use_link_type(link_type)) {
    // A damaged compressed stream can yield a wrong header: name the damage.
    if (!report_input_failure()) fprintf(stderr, msg::kUnsupportedLink, link_type);
    finish_run(kStatusStartupFailed);
  }
}

void open_output_file() {
  if (run.output_path == nullptr) return;
  run.dumper = open_capture_output(run.capture, run.output_path, run.error_text);
  if (run.dumper == nullptr) {
    finish_if_signalled();  // the wait for a reader of the FIFO was cut short
    fprintf(stderr, msg::kOutputOpenFailed, run.error_text);
    finish_run(kStatusStartupFailed);
  }
  if (printf(msg::kOutputBanner, run.output_path) < 0) note_output_error(errno);
}

// Packets the kernel took in before a signal may still wait in the ring
// block that libpcap hands over only when the block is full or its read
// time-out runs out. They are searched and reported before the run ends:
// what the ring holds now, then, after waiting at most the time-out for it,
// the block that was being filled. A second signal during the wait ends it.
void drain_live_capture() {
  if (pcap_setnonblock(run.capture, 1, run.error_text) == -1) return;
  if (pcap_dispatch(run.capture, -1, on_packet, nullptr) < 0) return;
  int fd = pcap_get_selectable_fd(run.capture);
  if (fd < 0) return;
  // The kernel's block timer may fire a few milliseconds late.
  struct pollfd ring = {fd, POLLIN, 0};
  if (poll(&ring, 1, run.read_timeout_ms + kRingTimerSlackMs) > 0) {
    pcap_dispatch(run.capture, -1, on_packet, nullptr);
  }
}

[[noreturn]] void capture_loop() {
  for (;;) {
    int result = pcap_loop(run.capture, 0, on_packet, nullptr);
    if (pending_signal != 0 && run.live_source != 0) drain_live_capture();
    finish_if_signalled();
    if (result == 0) finish_run(kStatusDone);
    if (result == PCAP_ERROR) {
      // A read error: a device that went away, a damaged capture file or a
      // damaged compressed stream. Going on would spin on the dead device or
      // deliver garbage records.
      bool reported = report_input_failure();
      finish_if_signalled();  // the check of a compressed stream was cut short
      if (!reported) pcap_perror(run.capture, msg::kLoopPrefix);
      finish_run(kStatusStartupFailed);
    }
    // PCAP_ERROR_BREAK without a pending signal cannot end the run; go on.
  }
}

}  // namespace

void shed_privileges() {
  if (run.keep_privileges != 0) return;
  errno = 0;
  const struct passwd* account = getpwnam("nobody");
  if (account == nullptr) {
    // Nothing to change to: refuse rather than go on with the old identity.
    if (errno == 0) errno = ENOENT;
    fail_with_errno(msg::kPrivilegeDropFailed);
  }
  gid_t new_group = account->pw_gid;
  uid_t new_user = account->pw_uid;
  gid_t old_group = getegid();
  uid_t old_user = geteuid();

  // Root's supplementary groups must go too, or the process keeps their access.
  if (old_user == 0 && setgroups(1, &new_group) == -1) fail_with_errno(msg::kPrivilegeDropFailed);
  if (new_group != old_group && setregid(new_group, new_group) == -1) {
    fail_with_errno(msg::kPrivilegeDropFailed);
  }
  if (new_user != old_user && setreuid(new_user, new_user) == -1) {
    fail_with_errno(msg::kPrivilegeDropFailed);
  }
  // Prove the drop: the old identity must no longer be reachable.
  if (new_group != old_group && (setegid(old_group) != -1 || getegid() != new_group)) {
    fail_with_errno(msg::kPrivilegeDropFailed);
  }
  if (new_user != old_user && (seteuid(old_user) != -1 || geteuid() != new_user)) {
    fail_with_errno(msg::kPrivilegeDropFailed);
  }
}

void run_pavex(int argc, char** argv) {
  install_signal_handlers();
  buffer_standard_output();
  parse_options(argc, argv);
  check_options();
  reserve_standard_output_for_capture();
  finish_if_signalled();
  take_match_expression(argc, argv);
  if (run.input_path != nullptr) {
    open_capture_file();
  } else {
    open_live_device();
  }
  finish_if_signalled();
  install_filter(argv + optind);
  finish_if_signalled();
  prepare_pattern();
  release_start_up_texts();
  choose_link_header();
  open_output_file();
  refresh_terminal_width(0);
  finish_if_signalled();
  capture_loop();
}
