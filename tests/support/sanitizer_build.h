// Whether this program was built with ThreadSanitizer, for the few checks
// whose right answer its runtime changes. GCC says so with
// __SANITIZE_THREAD__, clang through __has_feature.
#pragma once

namespace vltest {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Threads the sanitizer's runtime adds to an instrumented process once the
// process has started a thread of its own: ThreadSanitizer's background
// thread, which stays until the process ends.
inline constexpr int kSanitizerThreads = kThreadSanitizer ? 1 : 0;

}  // namespace vltest
