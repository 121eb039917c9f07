/*
 * Keeps one temporary folder per test run as the working directory and settings home, and adds
 * small file and command helpers. enterPrivateWorkingDirectory records the folder in a
 * function-local static, which privateWorkingDirectory returns and leavePrivateWorkingDirectory
 * removes. Leaving before entering does nothing, since the path is still empty.
 */
#include "support/TestEnvironment.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvex::test {

namespace {
    std::string& folder()
    {
        static std::string path;
        return path;
    }
} // namespace

void enterPrivateWorkingDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvex-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of pattern in place, so pattern then names the folder it
    // created.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary working directory");
    folder() = pattern;
    std::filesystem::current_path(pattern);
    const std::string config = pattern + "/config";
    std::filesystem::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

void leavePrivateWorkingDirectory()
{
    if (folder().empty() || std::getenv("TARVEX_KEEP_TEST_DIRS"))
        return;
    std::error_code ignored;
    // Steps out of the folder before removing it; the error_code overloads keep both steps from
    // throwing.
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
    std::filesystem::remove_all(folder(), ignored);
}

const std::string& privateWorkingDirectory() { return folder(); }

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string lastLogLine()
{
    std::ifstream in("logger.txt", std::ios::binary);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return last;
}

int runCommand(const std::string& commandLine, std::string* output)
{
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = pclose(pipe);
    if (output)
        *output = text;
    // A shell ended by a signal also gives -1, the same as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tarvex::test
