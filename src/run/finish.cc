// Exit path and terminating-signal handling.
#include "run/finish.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "output/printers.h"
#include "run/messages.h"
#include "run/run_settings.h"

volatile sig_atomic_t pending_signal = 0;

namespace {

// Whether the capture was open when the first terminating signal arrived. A
// signal during the device open is acted on only once the open has returned;
// the statistics of that capture would then count nothing of the run.
volatile sig_atomic_t capture_open_at_signal = 0;

// Handler of the terminating signals: only async-signal-safe work. libpcap's
// breakloop sets a flag and, for a live capture, wakes its poll through an
// eventfd, so an idle device does not delay the end of the run.
void on_terminating_signal(int signo) {
  pcap_t* capture = run.capture;
  if (pending_signal == 0) {
    capture_open_at_signal = capture != nullptr;
    pending_signal = signo;
  }
  if (capture != nullptr) pcap_breakloop(capture);
}

void install(int signo, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signo, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
  // Interrupted calls are restarted. A write of standard output into a full
  // pipe that failed with EINTR would make stdio drop its whole buffer, losing
  // reports that the -O file holds. The replay wait (ppoll) and libpcap's
  // wait for a live packet (poll) are never restarted, so the run still ends
  // promptly.
  for (int signo : {SIGINT, SIGQUIT, SIGABRT, SIGPIPE}) {
    install(signo, on_terminating_signal, SA_RESTART);
  }
  install(SIGWINCH, refresh_terminal_width, SA_RESTART);
}

void finish_if_signalled() {
  if (pending_signal != 0) finish_run(pending_signal);
}

void finish_run(int status) {
  bool chatty = run.quiet_level == 0 && status >= 0;
  if (chatty) fputs(msg::kExitLine, stdout);

  if (run.compiled_pattern.translate != nullptr) {
    free(run.compiled_pattern.translate);
    run.compiled_pattern.translate = nullptr;
  }
  if (run.compiled_pattern.fastmap != nullptr) {
    free(run.compiled_pattern.fastmap);
    run.compiled_pattern.fastmap = nullptr;
  }
  if (run.hex_pattern != nullptr) {
    free(run.hex_pattern);
    run.hex_pattern = nullptr;
  }

  bool signal_before_capture = pending_signal != 0 && capture_open_at_signal == 0;
  if (chatty && run.input_path == nullptr && run.capture != nullptr && !signal_before_capture) {
    struct pcap_stat stats = {};
    if (pcap_stats(run.capture, &stats) == 0) {
      printf(msg::kStatistics, static_cast<int>(stats.ps_recv), static_cast<int>(stats.ps_drop));
    }
  }
  if (run.capture != nullptr) {
    pcap_t* capture = run.capture;
    run.capture = nullptr;  // a late signal must not break a closed handle
    pcap_close(capture);
  }
  if (run.dumper != nullptr) {
    pcap_dump_close(run.dumper);
    run.dumper = nullptr;
  }
  exit(status);
}
