#pragma once

// A light header of its own (C library only), so that writers of plain text formats can use
// the guard without pulling in the image libraries.

#include <locale.h>

namespace volio {

// Makes the calling thread format and parse numbers the C way ("2.5") while it lives,
// whatever locale the process runs in: the image libraries print and scan numbers (spacing,
// positions) with the C library, which follows LC_NUMERIC. Per thread, so loader threads
// and the GUI thread do not disturb each other.
class ScopedCNumericLocale
{
public:
    ScopedCNumericLocale();
    ~ScopedCNumericLocale();
    ScopedCNumericLocale(const ScopedCNumericLocale&) = delete;
    ScopedCNumericLocale& operator=(const ScopedCNumericLocale&) = delete;

private:
    locale_t cLocale = nullptr;
    locale_t previous = nullptr;
};

} // namespace volio
