#pragma once

#include <locale>
#include <string>

namespace tarvex::test {

// Our text formats must read and write a decimal point whatever the user's locale is, so the
// tests switch to German numbers (decimal comma). Build machines rarely have "de_DE.UTF-8"
// installed, only localedef and the locale sources.

// Makes "de_DE.UTF-8" loadable by setlocale: the system's when installed, else one compiled
// with localedef into the test's private working directory and found through LOCPATH, which is
// then left pointing there. Does not change the current locale. Returns an empty string when
// the locale is available, else why not (meant for the message of an EXPECT or ASSERT).
std::string makeGermanLocaleAvailable();

// Makes German the numeric locale of the C library (LC_NUMERIC) for its lifetime, then
// restores the previous numeric locale and LOCPATH. Check active() before relying on it:
//     GermanNumericLocale german;
//     ASSERT_TRUE(german.active()) << german.why();
class GermanNumericLocale
{
public:
    GermanNumericLocale();
    ~GermanNumericLocale();
    GermanNumericLocale(const GermanNumericLocale&) = delete;
    GermanNumericLocale& operator=(const GermanNumericLocale&) = delete;

    bool active() const { return why_.empty(); }
    // Why the locale could not be switched; empty when active.
    const std::string& why() const { return why_; }

private:
    std::string savedNumeric_;
    bool hadLocpath_ = false;
    std::string savedLocpath_;
    std::string why_;
};

// A German decimal comma for the C++ streams, e.g.
//     std::locale::global(std::locale(std::locale::classic(), new GermanNumpunct));
// Built from a facet rather than std::locale("de_DE.UTF-8"): glibc's newlocale leaks its copy
// of LOCPATH.
struct GermanNumpunct : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
};

} // namespace tarvex::test
