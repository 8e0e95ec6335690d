// SPDX-License-Identifier: MIT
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
//   /sized/N           200, Content-Length N, the N bytes of RawPattern(N)
//   /sized-lf/N        the same, its header lines ended by LF alone
//   /announce/N        200, Content-Length N, its first 64 KiB, then closes
//   /interim-announcing  a 100 that announces 200 MiB, then 200 "final"
//   /chunked/N         200, N bytes of RawPattern(N) in 64 KiB chunks
//   /many-headers/N    200 with N header lines
//   /long-header/N     200 with one header line of N bytes
RawServer::Behaviour Misbehaving();

// The bytes /chunked/N sends.
std::string RawPattern(size_t size);

}  // namespace TarvoTest
