// Under the sanitizers, leave the fault signals to the guards under test: the runtimes would
// otherwise take SIGSEGV, SIGBUS, SIGFPE and SIGILL for their own reports. With
// BRIMVAULT_NO_LEAK_CHECK, leak checking is off too, for programs whose trapped faults abandon
// frames that held memory.

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
         "allow_user_segv_handler=1"
#if defined(BRIMVAULT_NO_LEAK_CHECK)
         ":detect_leaks=0"
#endif
      ;
}

extern "C" __attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
         "allow_user_segv_handler=1:print_stacktrace=1";
}
#endif
