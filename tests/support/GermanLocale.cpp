#include "support/GermanLocale.h"

#include "support/TestEnvironment.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>

namespace tarvex::test {

namespace {

    constexpr const char* kGerman = "de_DE.UTF-8";

    // Whether setlocale takes the German locale now; the numeric locale is left as it was.
    bool germanLoads()
    {
        const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
        const bool loads = std::setlocale(LC_NUMERIC, kGerman) != nullptr;
        if (!std::setlocale(LC_NUMERIC, saved.c_str()))
            std::setlocale(LC_NUMERIC, "C");
        return loads;
    }

} // namespace

std::string makeGermanLocaleAvailable()
{
    if (germanLoads())
        return {};
    const std::string folder = privateWorkingDirectory() + "/locales";
    std::string output;
    int status = 0;
    // A second switch in the same program finds the locale compiled by the first.
    if (!std::filesystem::exists(folder + "/" + kGerman + "/LC_NUMERIC")) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        status = runCommand(
            std::string("localedef --no-archive -i de_DE -f UTF-8 '") + folder + "/" + kGerman + "' 2>&1", &output);
    }
    // localedef returns 1 for mere warnings; the locale is there when setlocale takes it.
    setenv("LOCPATH", folder.c_str(), 1);
    if (germanLoads())
        return {};
    return "localedef exited " + std::to_string(status) + " (the Debian package 'locales' provides it): " + output;
}

GermanNumericLocale::GermanNumericLocale()
    : savedNumeric_(std::setlocale(LC_NUMERIC, nullptr))
{
    if (const char* locpath = std::getenv("LOCPATH")) {
        hadLocpath_ = true;
        savedLocpath_ = locpath;
    }
    why_ = makeGermanLocaleAvailable();
    if (why_.empty() && !std::setlocale(LC_NUMERIC, kGerman))
        why_ = "setlocale refused de_DE.UTF-8 although it had just loaded it";
}

GermanNumericLocale::~GermanNumericLocale()
{
    // LOCPATH first: with it still pointing at the folder of the compiled locale only, the
    // previous locale might not be found.
    if (hadLocpath_)
        setenv("LOCPATH", savedLocpath_.c_str(), 1);
    else
        unsetenv("LOCPATH");
    if (!std::setlocale(LC_NUMERIC, savedNumeric_.c_str()))
        std::setlocale(LC_NUMERIC, "C");
}

} // namespace tarvex::test
