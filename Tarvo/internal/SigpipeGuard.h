// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed: a write to a peer that has gone raises no SIGPIPE
// for the host, and the process's disposition is never touched.

namespace Tarvo::internal {

// While one lives, SIGPIPE is blocked in the calling thread; a SIGPIPE that
// became pending meanwhile is taken before the thread's mask is put back.
// One that was pending before (the host's own, raised while it had SIGPIPE
// blocked) stays pending. Made around every libcurl call that can write a
// socket, curl_easy_perform and curl_easy_cleanup (curl_easy_reset closes
// nothing): libcurl 7.76 and 7.81 on OpenSSL let it write with write(), which
// raises SIGPIPE on a connection the peer has reset (7.88, 8.5 and 8.21 send
// with MSG_NOSIGNAL), and libcurl's own remedy, without CURLOPT_NOSIGNAL,
// sets the process's disposition to ignore and back, which races with a host
// thread's own handler. A SIGPIPE sent to the whole process while every
// thread blocks it, in that span, is taken as well. Lives on one thread.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();

  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  bool wasBlocked;
  bool wasPending;
};

}  // namespace Tarvo::internal
