// Default run-time options of the sanitizer builds, linked into every
// executable they make (tests, test helpers and the function itself), so a
// report fails whatever ran the program: ctest, the end-to-end harness,
// which gives the function a closed environment, or a person at a shell.
// The *SAN_OPTIONS variables still override them.
#ifndef SANITIZER_SUPPRESSIONS_DIR
#error "SANITIZER_SUPPRESSIONS_DIR must name tests/sanitizers"
#endif

#define SANITIZER_DEFAULTS extern "C" __attribute__((visibility("default"), used)) const char*

#if defined(__has_feature)  // clang names them this way
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#if __has_feature(thread_sanitizer) && !defined(__SANITIZE_THREAD__)
#define __SANITIZE_THREAD__ 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
// A report aborts (a signal no test mistakes for an exit status it expects);
// leaks are reported when a process exits.
SANITIZER_DEFAULTS __asan_default_options() {
  return "abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:"
         "check_initialization_order=1:strict_init_order=1";
}
SANITIZER_DEFAULTS __lsan_default_options() {
  return "suppressions=" SANITIZER_SUPPRESSIONS_DIR "/lsan.supp";
}
// Undefined behaviour is fatal through -fno-sanitize-recover; this adds its stack.
SANITIZER_DEFAULTS __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}
#endif

#if defined(__SANITIZE_THREAD__)
// The first report ends the process with status 66.
SANITIZER_DEFAULTS __tsan_default_options() {
  return "halt_on_error=1:exitcode=66:second_deadlock_stack=1:"
         "suppressions=" SANITIZER_SUPPRESSIONS_DIR "/tsan.supp";
}
#endif
