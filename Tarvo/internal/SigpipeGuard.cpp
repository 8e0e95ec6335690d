// SPDX-License-Identifier: MIT
// SIGPIPE blocked for the span of a call, and the one it raised taken.
#include <Tarvo/internal/SigpipeGuard.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace Tarvo::internal {
namespace {

sigset_t SigpipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool IsPending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() : wasBlocked(false), wasPending(false) {
  const sigset_t pipe = SigpipeOnly();
  sigset_t before;
  sigemptyset(&before);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  wasBlocked = sigismember(&before, SIGPIPE) == 1;
  // Where the thread did not block it, none can be pending: it would have
  // been delivered.
  wasPending = wasBlocked && IsPending();
}

SigpipeGuard::~SigpipeGuard() {
  const int hostErrno = errno;
  const sigset_t pipe = SigpipeOnly();
  // Standard signals do not queue: with one pending before, one raised since
  // merged into it, and the host's stays as it was.
  if (!wasPending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  if (!wasBlocked) pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  errno = hostErrno;
}

}  // namespace Tarvo::internal
