// Exit path and terminating-signal handling.
#include "run/finish.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "output/printers.h"
#include "run/capture_output.h"
#include "run/messages.h"
#include "run/progress.h"
#include "run/run_settings.h"
#include "run/waits.h"

volatile sig_atomic_t pending_signal = 0;
volatile sig_atomic_t repeated_signal = 0;

namespace {

// Whether the capture was open when the first terminating signal arrived. A
// signal during the device open is acted on only once the open has returned;
// the statistics of that capture would then count nothing of the run.
volatile sig_atomic_t capture_open_at_signal = 0;

// The error number of the first failed write of standard output, or 0.
int output_error = 0;

// Terminating signals whose default action the caller expects to see: the
// process dies by them once the run is completed.
constexpr int kSignalsRaisedAgain[] = {SIGTERM, SIGHUP};

// The capture that the handler breaks out of, as the main flow published it:
// the handler reads nothing else of the run but the signal-safe flags.
std::atomic<pcap_t*> breakable_capture{nullptr};
static_assert(std::atomic<pcap_t*>::is_always_lock_free, "the handler reads it");

// When the first terminating signal came, in microseconds of the clock that
// stamps captured packets.
std::atomic<long long> signal_time_us{0};
static_assert(std::atomic<long long>::is_always_lock_free, "the handler writes it");

// The signals whose handler is on_terminating_signal.
constexpr int kTerminatingSignals[] = {SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGTERM, SIGHUP};

// Handler of the terminating signals: only async-signal-safe work. libpcap's
// breakloop sets a flag and, for a live capture, wakes its poll through an
// eventfd, so an idle device does not delay the end of the run. The
// interrupted code may be about to read errno after a failed write. Every
// signal is held back while it runs, so a second one cannot run inside it.
void on_terminating_signal(int signo) {
  // Once the run is ending, every write to a reader that went away raises
  // SIGPIPE again: that is no second signal, and must not cut the drain.
  if (pending_signal != 0 && signo == SIGPIPE) return;
  int saved_errno = errno;
  pcap_t* capture = breakable_capture.load();
  if (pending_signal != 0) repeated_signal = 1;
  if (pending_signal == 0) {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    signal_time_us.store(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    capture_open_at_signal = capture != nullptr;
    pending_signal = signo;
    cut_waits_short();
  }
  if (capture != nullptr) pcap_breakloop(capture);
  errno = saved_errno;
}

void install(int signo, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signo, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
  // Interrupted calls are restarted. A write of standard output into a full
  // pipe that failed with EINTR would make stdio drop its whole buffer, losing
  // reports that the -O file holds. The replay wait (ppoll) and libpcap's
  // wait for a live packet (poll) are never restarted, and the waits for a
  // reader or a writer are cut short by the handler (run/waits.h), so the
  // run still ends promptly.
  for (int signo : {SIGINT, SIGQUIT, SIGABRT, SIGPIPE}) {
    install(signo, on_terminating_signal, SA_RESTART);
  }
  // The signals that kill, sent by kill, timeout and service managers: the
  // run is completed first, then the signal is raised again. One that is
  // ignored from the start (nohup) stays ignored.
  for (int signo : kSignalsRaisedAgain) {
    struct sigaction current = {};
    if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    install(signo, on_terminating_signal, SA_RESTART);
  }
  // A write beyond the file-size limit then fails with EFBIG and is reported
  // like any failed write, instead of killing the process silently.
  install(SIGXFSZ, SIG_IGN, 0);
  install(SIGWINCH, refresh_terminal_width, SA_RESTART);
}

void finish_if_signalled() {
  if (pending_signal != 0) finish_run(pending_signal);
}

namespace {

// A failed write makes the run a failure, unless it is one already.
int failed(int status) {
  return status < 0 ? status : kStatusWriteFailed;
}

// Writes out standard output before the handles close, rather than leaving it
// to the process exit, where a failure would go unnoticed.
int flush_standard_output(int status) {
  errno = 0;
  fflush(stdout);
  note_output_error(errno);
  // A signal that came by now, during the flush too (SIGPIPE from a reader
  // that has gone), ends a run that would have ended with 0.
  if (status == 0 && pending_signal != 0) status = pending_signal;
  if (output_error == 0) return status;
  // A reader that went away is the SIGPIPE case, without a message, even
  // when the signal itself was held back; so is one that stopped reading
  // and was given up after a terminating signal.
  if (output_error == EPIPE) return status == 0 ? SIGPIPE : status;
  if (output_error == EAGAIN && pending_signal != 0) return status;
  fprintf(stderr, msg::kWriteFailed, msg::kStandardOutputName, strerror(output_error));
  return failed(status);
}

// The statistics tell of the packets the kernel dropped, which a reader of
// the text that stopped taking it may well have made it drop. They go to
// standard output, unless it has failed (a reader that went away, or one
// given up after a signal): then to standard error, rather than be lost with
// it. What standard output holds is written out first, to know that.
void print_statistics(const struct pcap_stat& stats) {
  if (output_error == 0) {
    errno = 0;
    fflush(stdout);
    note_output_error(errno);
  }
  FILE* stream = output_error == 0 ? stdout : stderr;
  fprintf(stream, msg::kStatistics, static_cast<int>(stats.ps_recv),
          static_cast<int>(stats.ps_drop));
  if (stream == stdout) note_output_error(errno);
}

}  // namespace

void note_output_error(int error) {
  if (output_error == 0 && ferror(stdout)) output_error = error != 0 ? error : EIO;
}

void exit_after_output(int status) {
  status = flush_standard_output(status);
  restore_outputs();
  exit(status);
}

void finish_after_dump_error(int error) {
  capture_output_failed(error);
  finish_run(capture_output_status(pending_signal));
}

bool stamped_after_signal(const struct timeval& stamp) {
  long long at = signal_time_us.load();
  return at != 0 && static_cast<long long>(stamp.tv_sec) * 1000000 + stamp.tv_usec > at;
}

void watch_capture(pcap_t* capture) {
  breakable_capture.store(capture);
}

void finish_after_output_error(int error) {
  note_output_error(error);
  // The packets that a live capture received before the signal still go to
  // the -O file, which lost nothing: the drain ends the run.
  if (pending_signal != 0 && run.live_source != 0 && run.dumper != nullptr) return;
  if (pending_signal != 0) finish_run(pending_signal);
  finish_run(output_error == EPIPE ? SIGPIPE : kStatusWriteFailed);
}

void finish_run(int status) {
  end_progress();
  // Records that never reached the -O file make the run a failure, whatever
  // ended it; this is known before the exit line would be printed.
  if (!complete_capture_output()) status = capture_output_status(status);
  bool chatty = run.quiet_level == 0 && status >= 0;
  if (chatty) {
    fputs(msg::kExitLine, stdout);
    note_output_error(errno);
  }
  if (run.count_only != 0 && status >= 0) {
    printf(msg::kCountLine, static_cast<unsigned long long>(run.packets_matched));
    note_output_error(errno);
  }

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
    if (pcap_stats(run.capture, &stats) == 0) print_statistics(stats);
  }
  status = flush_standard_output(status);
  // A count of nothing is a run that found nothing, as for grep -c.
  if (status == kStatusDone && run.count_only != 0 && run.packets_matched == 0) {
    status = kStatusNoneCounted;
  }
  // From here to the end no handler runs: none may break a closed capture or
  // take the descriptors' flags away again once they are given back.
  sigset_t terminating;
  sigemptyset(&terminating);
  for (int signo : kTerminatingSignals) sigaddset(&terminating, signo);
  sigprocmask(SIG_BLOCK, &terminating, nullptr);
  breakable_capture.store(nullptr);
  if (run.capture != nullptr) {
    pcap_close(run.capture);
    run.capture = nullptr;
  }
  close_capture_output();
  restore_outputs();
  for (int signo : kSignalsRaisedAgain) {
    if (status == signo && pending_signal == signo) {
      // Held back until now, the signal raised again is the one let in.
      signal(signo, SIG_DFL);
      raise(signo);
      sigset_t just_this;
      sigemptyset(&just_this);
      sigaddset(&just_this, signo);
      sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    }
  }
  exit(status);
}
