/*
 * Routes SIGTERM, SIGINT and the extra signals to handlers that only set file-scope flags, and
 * builds the mask under which a wait loop lets them in.
 */
#include "service_signals.h"

#include <assert.h>
#include <string.h>

namespace vantor {
namespace tools {

namespace {

volatile sig_atomic_t g_stop_signal = 0;
// Indexed by signal number, which the constructor's assert keeps below NSIG.
volatile sig_atomic_t g_arrived[NSIG];

void OnStopSignal(int sig) { g_stop_signal = sig; }
void OnExtraSignal(int sig) { g_arrived[sig] = 1; }

}  // namespace

ServiceSignals::ServiceSignals(std::initializer_list<int> extra) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnExtraSignal;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  for (int sig : extra) {
    assert(sig > 0 && sig < NSIG && sig != SIGTERM && sig != SIGINT);
    sigaction(sig, &sa, nullptr);
    sigaddset(&block, sig);
  }
  // The old mask is saved into wait_mask_ as the signals are blocked; deleting them from it
  // afterwards gives the caller's mask with these signals open.
  sigprocmask(SIG_BLOCK, &block, &wait_mask_);
  sigdelset(&wait_mask_, SIGTERM);
  sigdelset(&wait_mask_, SIGINT);
  for (int sig : extra) sigdelset(&wait_mask_, sig);
}

int ServiceSignals::StopSignal() const { return g_stop_signal; }

bool ServiceSignals::Take(int sig) {
  if (g_arrived[sig] == 0) return false;
  g_arrived[sig] = 0;
  return true;
}

}  // namespace tools
}  // namespace vantor
