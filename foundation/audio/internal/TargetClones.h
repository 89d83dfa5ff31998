#pragma once

// Marks a hot loop to be compiled twice, for x86-64-v3 machines (AVX2) and
// for any x86-64, with the copy chosen by the loader when the program starts.
//
// Under ThreadSanitizer the function stays one plain copy: the loader runs the
// compiler's chooser before the sanitizer's runtime is set up, and the
// chooser, instrumented like every other function, then crashes the program
// before main.
#if defined(__SANITIZE_THREAD__)
#define TUNDO_TARGET_CLONES
#else
#define TUNDO_TARGET_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
