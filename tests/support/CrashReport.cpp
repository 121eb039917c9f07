#include "support/CrashReport.h"

#include "support/Sanitizers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <execinfo.h>
#include <unistd.h>

namespace tarvex::test {

namespace {

    void say(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

    // Runs on the crashing thread. What it calls is not all async-signal-safe (the test's name
    // is read from gtest, backtrace() may load libgcc on its first call, primed below), which is
    // acceptable for a process about to end anyway.
    void onCrash(int signal)
    {
        say("\n*** crashed with signal ");
        say(strsignal(signal));
        if (const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info()) {
            say(" in ");
            say(info->test_suite_name());
            say(".");
            say(info->name());
        }
        say("; its stack:\n");
        void* frames[64];
        ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
        // The default action again (the handler was installed once-only), for the exit status.
        ::raise(signal);
    }

} // namespace

void reportCrashes()
{
    if (TARVEX_TEST_ASAN)
        return;
    void* prime[1];
    ::backtrace(prime, 1);
    struct sigaction action
    { };
    action.sa_handler = onCrash;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        ::sigaction(signal, &action, nullptr);
}

} // namespace tarvex::test
