// SPDX-License-Identifier: MIT
// Whether the tests run under a sanitizer.
#pragma once

// Whether this build runs under a sanitizer that reserves address space of
// its own or slows every allocation down. GCC says so with
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang 14 defines neither and
// answers __has_feature instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVO_TEST_SANITIZED 1
#endif
#endif
#ifndef TARVO_TEST_SANITIZED
#define TARVO_TEST_SANITIZED 0
#endif
