#include "scene/io/dicom/DicomLibraryLines.h"

#include "log/Log.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define TARVEX_SANITIZER_RUNTIME 1
#endif
#endif
#ifdef TARVEX_SANITIZER_RUNTIME
#include <sanitizer/common_interface_defs.h>
#endif

namespace dicomlines {

namespace {

    // The standard error once it is kept apart; -1 before.
    int kept = -1;
    // The standard error given, once it was moved away from its number.
    int given = STDERR_FILENO;

    // More than a failure's few lines and their count need.
    constexpr size_t kBytesRead = 64 << 10;

    // A library that asserts ends the program with what it wrote still kept; its first lines
    // go to the standard error given, where the workstation shows them as the program's, before
    // the default action ends it (abort raises the signal again). Only calls safe in a signal
    // handler: a buffer of its own, pread and write.
    void passOnBeforeAbort(int)
    {
        static char buffer[4096];
        const ssize_t n = ::pread(kept, buffer, sizeof buffer, 0);
        int lines = 0;
        ssize_t start = 0;
        for (ssize_t i = 0; i < n && lines < kLinesShown; ++i) {
            if (buffer[i] != '\n')
                continue;
            bool blank = true;
            for (ssize_t j = start; j < i; ++j)
                blank = blank && (buffer[j] == ' ' || buffer[j] == '\t' || buffer[j] == '\r');
            if (!blank) {
                const ssize_t written = ::write(given, buffer + start, size_t(i + 1 - start));
                (void)written;
                ++lines;
            }
            start = i + 1;
        }
    }

} // namespace

bool keepApart(bool passOnAtAbort)
{
    if (kept >= 0)
        return true;
    std::fflush(stderr);
    const int memory = ::memfd_create("library-lines", MFD_CLOEXEC);
    if (memory < 0)
        return false;
    // Appended to, so that the writers' place follows the file back to its start after forget().
    if (::fcntl(memory, F_SETFL, O_APPEND) != 0) {
        ::close(memory);
        return false;
    }
    const int moved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        ::close(memory);
        return false;
    }
    if (::dup2(memory, STDERR_FILENO) < 0) {
        ::close(memory);
        ::close(moved);
        return false;
    }
    ::close(memory);
    given = moved;
#ifdef TARVEX_SANITIZER_RUNTIME
    __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(given)));
#endif
    kept = STDERR_FILENO;
    if (!passOnAtAbort)
        return true;
    struct sigaction onAbort = {};
    onAbort.sa_handler = passOnBeforeAbort;
    sigemptyset(&onAbort.sa_mask);
    onAbort.sa_flags = SA_RESETHAND;
    ::sigaction(SIGABRT, &onAbort, nullptr);
    return true;
}

int givenStandardError() { return given; }

void forget()
{
    if (kept < 0)
        return;
    std::fflush(stderr);
    if (::ftruncate(kept, 0) != 0)
        return; // the lines stay; the next failure shows the oldest of them
}

void tellAfterFailure()
{
    if (kept < 0)
        return;
    std::fflush(stderr);
    std::string text(kBytesRead, '\0');
    const ssize_t n = ::pread(kept, text.data(), text.size(), 0);
    text.resize(n > 0 ? size_t(n) : 0);
    int shown = 0, more = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        if (shown < kLinesShown) {
            ++shown;
            LOG << QStringLiteral("The DICOM library wrote: %1")
                       .arg(QString::fromLocal8Bit(line.data(), int(line.size())));
        } else {
            ++more;
        }
    }
    if (more > 0)
        LOG << QStringLiteral("The DICOM library wrote %1 more lines, not shown").arg(more);
    forget();
}

} // namespace dicomlines
