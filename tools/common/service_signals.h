// ServiceSignals: the signals that end or steer the wait loop of a local
// service. The constructor installs handlers for SIGTERM and SIGINT (stop)
// and for the extra signals given (the punch service's SIGUSR1), and blocks
// them all; the loop waits with WaitMask() (ppoll, epoll_pwait), in which
// they are open, so a signal that comes between the loop's check of the flags
// and its wait still ends that wait. The handlers only set flags.
//
// One instance per process, made and used on the thread that runs the loop.
#pragma once

#include <signal.h>

#include <initializer_list>

namespace vantor {
namespace tools {

class ServiceSignals {
 public:
  // Requires: each extra signal is below NSIG and is neither SIGTERM nor SIGINT.
  explicit ServiceSignals(std::initializer_list<int> extra = {});
  ServiceSignals(const ServiceSignals&) = delete;
  ServiceSignals& operator=(const ServiceSignals&) = delete;

  // SIGTERM or SIGINT once one has come, else 0.
  int StopSignal() const;
  // True once for each time `sig` (an extra signal) came since the last call.
  // Arrivals between two calls count as one.
  bool Take(int sig);
  // The signal mask to wait with: the caller's mask with these signals open.
  const sigset_t* WaitMask() const { return &wait_mask_; }

 private:
  sigset_t wait_mask_;
};

}  // namespace tools
}  // namespace vantor
