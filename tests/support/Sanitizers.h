// SPDX-License-Identifier: MIT
// Whether the tests run under a sanitizer.
#pragma once

// Whether this build runs under a sanitizer that reserves address space of
// its own or slows every allocation down.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVO_TEST_SANITIZED 1
#else
#define TARVO_TEST_SANITIZED 0
#endif
