#pragma once

// TARVEX_TEST_ASAN is 1 in builds with AddressSanitizer (and so LeakSanitizer), with GCC, which
// defines __SANITIZE_ADDRESS__, and with clang, which only answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEX_TEST_ASAN 1
#endif
#endif
#ifndef TARVEX_TEST_ASAN
#define TARVEX_TEST_ASAN 0
#endif
