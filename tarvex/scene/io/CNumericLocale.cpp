/*
 * Makes the calling thread use C number formatting while the guard lives, then puts back the
 * thread's previous locale.
 */
#include "scene/io/CNumericLocale.h"

namespace volio {

ScopedCNumericLocale::ScopedCNumericLocale()
{
    // Built on a copy of the global locale, so only LC_NUMERIC changes. On failure the thread
    // keeps its locale and the destructor does nothing.
    cLocale = newlocale(LC_NUMERIC_MASK, "C", duplocale(LC_GLOBAL_LOCALE));
    if (cLocale)
        previous = uselocale(cLocale);
}

ScopedCNumericLocale::~ScopedCNumericLocale()
{
    if (cLocale) {
        uselocale(previous);
        freelocale(cLocale);
    }
}

} // namespace volio
