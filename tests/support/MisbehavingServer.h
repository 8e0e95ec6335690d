// SPDX-License-Identifier: MIT
// The misbehaving raw server: one way of going wrong for each request path.
#pragma once

#include "RawServer.h"

namespace TarvoTest {

// A behaviour for RawServer that misbehaves by request path, one way per
// path, and answers "/good" properly:
//   /good              200, body "good", connection kept
//   /half              promises 100 bytes, sends 50, closes
//   /reset             resets the connection (SO_LINGER 0) instead of answering
//   /garbage           a line that is no status line, then closes
//   /drip              a valid answer, one byte every 300 ms
//   /close-after       200, body "closing", then closes the idle connection
//   /sized/N           200, Content-Length N, the N bytes of PatternBytes(N)
//   /sized-lf/N        the same, its header lines ended by LF alone
//   /announce/N        200, Content-Length N, the pattern's first 64 KiB,
//                      then closes
//   /interim-announcing  a 100 that announces 200 MiB, then 200 "final"
//   /chunked/N         200, the N bytes of PatternBytes(N) in 64 KiB chunks
//   /many-headers/N    200 with N header lines
//   /long-header/N     200 with one header line of N bytes
//   /early-answer      reads the head alone, answers 200 "early" at once,
//                      then reads the announced body and drops it (as a
//                      server may), the connection kept
//   /continue          reads the head, sends 100 Continue when asked to,
//                      reads the body, answers 200 "continued"
//   /http10            "HTTP/1.0 200" with "Connection: keep-alive" and body
//                      "one-oh", the connection kept
//   /endless           200 without a length, the pattern without end
//   anything else      404, no body
// The paths that read the head alone take it with readHead: a behaviour
// that reads whole requests does the same for them.
// (PatternBytes is in RawHttp.h.)
RawServer::Behaviour Misbehaving();

}  // namespace TarvoTest
