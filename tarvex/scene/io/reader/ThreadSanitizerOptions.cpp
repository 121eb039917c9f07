// The ThreadSanitizer build's options for the reader program (scripts/tsan.sh). The workstation
// passes the program none of its own environment, so the options are linked in, and the reports
// go to files of their own (one a process), not to the standard error the workstation reads.

extern "C" const char* __tsan_default_options()
{
    return "halt_on_error=0:second_deadlock_stack=1:log_path=" TARVEX_TSAN_REPORTS "/reader";
}
