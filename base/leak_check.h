// A leak check for processes that end with _exit(): LeakSanitizer checks at
// exit() only, and the tool and its tests end with _exit() so that workers
// still in a call, a wait or a dialog never see destructors run under them.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KADRIM_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KADRIM_LEAK_CHECK 1
#endif
#endif

#ifdef KADRIM_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

// In an AddressSanitizer build, reports what no thread, global or stack still
// reaches and ends the process with a failure status if anything leaked
// (unless the run turned leak detection off). Call it right before _exit(),
// from main, so main's own objects count as in use. Does nothing otherwise.
inline void check_leaks_before_exit() {
#ifdef KADRIM_LEAK_CHECK
  __lsan_do_leak_check();
#endif
}
