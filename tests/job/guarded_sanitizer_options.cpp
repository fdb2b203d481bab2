// Under the sanitizers, leave the fault signals to the guards under test. A trapped fault
// resumes at its guard without running the destructors of the host frames it leaves, so what
// those frames held is lost by design and must not fail the run as a leak.

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
         "allow_user_segv_handler=1:detect_leaks=0";
}

extern "C" __attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
         "allow_user_segv_handler=1:print_stacktrace=1";
}
#endif
