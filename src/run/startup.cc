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
#include "run/capture_output.h"
#include "run/filter.h"
#include "run/finish.h"
#include "run/messages.h"
#include "run/options.h"
#include "run/progress.h"
#include "run/run_settings.h"
#include "run/waits.h"

RunSettings run;

namespace {

// How late the kernel may retire a ring block after the read time-out.
constexpr int kRingTimerSlackMs = 50;
// Packets searched between two looks at the clock while the ring is drained.
constexpr int kDrainBatch = 64;
// After the drain, the time the reports it wrote still have to reach a reader
// that reads: as long as a reader of the text is given without a signal.
constexpr int kOutputAfterDrainMs = 1000;

// The milliseconds left for the drain itself.
int drain_time_left_ms() {
  int left = output_wait_left_ms() - kOutputAfterDrainMs;
  return left > 0 ? left : 0;
}

// A failure whose text names its reason already: libpcap's error text, or
// "<path>: <reason>" from the open that failed. What errno holds by now
// belongs to some later call, or says the reason a second time.
[[noreturn]] void fail_with_text(const char* text) {
  fprintf(stderr, msg::kReasonLine, text);
  finish_run(kStatusStartupFailed);
}

// A step of the privilege drop failed: the reason is that of the call that
// has just failed, read before anything else can change errno.
[[noreturn]] void fail_privilege_drop() {
  perror(msg::kPrivilegeDropFailed);
  finish_run(kStatusStartupFailed);
}

// The drop's proof found an old ID still within reach; no call failed, so no
// system text belongs to it.
[[noreturn]] void fail_privilege_proof(const char* reason) {
  fprintf(stderr, msg::kPrivilegeProofFailed, msg::kPrivilegeDropFailed, reason);
  finish_run(kStatusStartupFailed);
}

void take_match_expression(int argc, char** argv) {
  if (optind < argc) run.pattern_text = argv[optind++];
}

void open_capture_file() {
  // Only the open needs the identity the run started with: not a byte of the
  // capture is read before the drop.
  FILE* source = open_capture_source(run.input_path, run.error_text);
  if (source == nullptr) fail_with_text(run.error_text);
  finish_if_signalled();
  shed_privileges();
  int source_fd = fileno(source);  // what the meter measures the reading by
  run.capture = read_capture_source(source, run.input_path, run.error_text);
  watch_capture(run.capture);
  if (run.capture == nullptr) {
    finish_if_signalled();  // the wait for the input's first bytes was cut short
    if (report_input_failure()) finish_run(kStatusStartupFailed);
    fail_with_text(run.error_text);
  }
  finish_if_signalled();
  if (run.show_progress != 0) start_progress(source_fd);
  // Refused before anything is written: the output file is created empty.
  if (output_names_input()) {
    fprintf(stderr, msg::kOutputIsInput, run.output_path);
    finish_run(kStatusStartupFailed);
  }
  run.live_source = 0;
  if (run.count_only == 0 && printf(msg::kInputBanner, run.input_path) < 0) {
    note_output_error(errno);
  }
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

// pcap_open_live with a ring of --buffer-size KiB, which only the steps
// that pcap_open_live takes can set; a failure is worded as pcap_open_live
// words it.
pcap_t* open_live_with_buffer() {
  const char* device = run.device_name;
  pcap_t* capture = pcap_create(device, run.error_text);
  if (capture == nullptr) return nullptr;
  int status = pcap_set_snaplen(capture, run.snaplen);
  if (status == 0) status = pcap_set_promisc(capture, run.promiscuous);
  if (status == 0) status = pcap_set_timeout(capture, run.read_timeout_ms);
  if (status == 0) status = pcap_set_buffer_size(capture, run.buffer_size_kib << 10);
  if (status == 0) status = pcap_activate(capture);
  if (status >= 0) return capture;
  if (status == PCAP_ERROR) {
    snprintf(run.error_text, PCAP_ERRBUF_SIZE, "%s: %.*s", device, PCAP_ERRBUF_SIZE - 3,
             pcap_geterr(capture));
  } else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
             status == PCAP_ERROR_PROMISC_PERM_DENIED) {
    snprintf(run.error_text, PCAP_ERRBUF_SIZE, "%s: %s (%.*s)", device, pcap_statustostr(status),
             PCAP_ERRBUF_SIZE - 6, pcap_geterr(capture));
  } else {
    snprintf(run.error_text, PCAP_ERRBUF_SIZE, "%s: %s", device, pcap_statustostr(status));
  }
  pcap_close(capture);
  return nullptr;
}

void open_live_device() {
  if (run.device_name == nullptr) {
    run.device_name = default_device();
    if (run.device_name == nullptr) fail_with_text(run.error_text);
  }
  run.capture = run.buffer_size_kib == 0
                    ? pcap_open_live(run.device_name, run.snaplen, run.promiscuous,
                                     run.read_timeout_ms, run.error_text)
                    : open_live_with_buffer();
  if (run.capture == nullptr) fail_with_text(run.error_text);
  watch_capture(run.capture);
  finish_if_signalled();
  if (run.show_progress != 0) start_progress(-1);
  shed_privileges();
  bpf_u_int32 net = 0;
  bpf_u_int32 mask = 0;
  if (pcap_lookupnet(run.device_name, &net, &mask, run.error_text) == -1) {
    fprintf(stderr, msg::kReasonLine, run.error_text);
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
  bool is_input = false;
  run.dumper = open_capture_output(run.capture, run.output_path, run.error_text, &is_input);
  if (run.dumper == nullptr) {
    finish_if_signalled();  // the wait for a reader of the FIFO was cut short
    if (is_input) {
      fprintf(stderr, msg::kOutputIsInput, run.output_path);
    } else {
      fprintf(stderr, msg::kOutputOpenFailed, run.error_text);
    }
    finish_run(kStatusStartupFailed);
  }
  if (run.count_only == 0 && printf(msg::kOutputBanner, run.output_path) < 0) {
    note_output_error(errno);
  }
}

// The callback of the drain: packets that arrived after the signal are not
// the run's; the first of them ends the drain.
void on_drained_packet(u_char* user, const struct pcap_pkthdr* header, const u_char* frame) {
  if (stamped_after_signal(header->ts)) {
    pcap_breakloop(run.capture);
    return;
  }
  on_packet(user, header, frame);
}

// Searches and reports the packets the ring holds now, a few at a time,
// until none is left, one that came after the signal shows, the time of the
// drain is up or a second signal came. Returns false when the drain must end.
bool dispatch_while_time_left() {
  for (;;) {
    if (drain_time_left_ms() <= 0) return false;
    int count = pcap_dispatch(run.capture, kDrainBatch, on_drained_packet, nullptr);
    if (count < 0) return false;  // a read error, or a second signal broke it
    if (count < kDrainBatch) return true;
  }
}

// Packets the kernel took in before a signal may still wait in the ring
// block that libpcap hands over only when the block is full or its read
// time-out runs out. They are searched and reported before the run ends:
// what the ring holds now, then, after waiting for it, the block that was
// being filled. It takes only packets that arrived before the signal, and
// ends within the read time-out, and the writes of its reports a second after
// that, however slowly the output is taken (packets that keep arriving must
// not hold the run); a second signal ends it at once.
void drain_live_capture() {
  limit_output_waits(run.read_timeout_ms + kRingTimerSlackMs + kOutputAfterDrainMs);
  if (pcap_setnonblock(run.capture, 1, run.error_text) == -1) return;
  if (!dispatch_while_time_left()) return;
  int fd = pcap_get_selectable_fd(run.capture);
  if (fd < 0) return;
  // The kernel's block timer may fire a few milliseconds late.
  struct pollfd ring = {fd, POLLIN, 0};
  int left = drain_time_left_ms();
  if (left > 0 && poll(&ring, 1, left) > 0) dispatch_while_time_left();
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
    fail_privilege_drop();
  }
  gid_t new_group = account->pw_gid;
  uid_t new_user = account->pw_uid;
  gid_t old_group = getegid();
  uid_t old_user = geteuid();

  // Root's supplementary groups must go too, or the process keeps their access.
  if (old_user == 0 && setgroups(1, &new_group) == -1) fail_privilege_drop();
  if (new_group != old_group && setregid(new_group, new_group) == -1) fail_privilege_drop();
  if (new_user != old_user && setreuid(new_user, new_user) == -1) fail_privilege_drop();
  // Prove the drop: the old identity must no longer be reachable.
  if (new_group != old_group && (setegid(old_group) != -1 || getegid() != new_group)) {
    fail_privilege_proof(msg::kOldGroupReachable);
  }
  if (new_user != old_user && (seteuid(old_user) != -1 || geteuid() != new_user)) {
    fail_privilege_proof(msg::kOldUserReachable);
  }
}

void run_pavex(int argc, char** argv) {
  install_signal_handlers();
  parse_options(argc, argv);
  check_options();
  arrange_standard_output();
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
