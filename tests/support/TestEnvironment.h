#pragma once

#include <string>

namespace tarvex::test {

// Creates a fresh temporary folder, makes it the working directory and points the settings
// store (XDG_CONFIG_HOME) into it. Call before the Qt application object exists.
void enterPrivateWorkingDirectory();
// Removes the folder again, unless TARVEX_KEEP_TEST_DIRS is set.
void leavePrivateWorkingDirectory();
// The folder made by enterPrivateWorkingDirectory.
const std::string& privateWorkingDirectory();

// Reads a whole file as bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// The last non-empty line of "logger.txt" in the working directory (the log writes each line
// synchronously on the logging thread); empty when there is none.
std::string lastLogLine();
// Runs a command line through /bin/sh and returns its exit status and standard output.
// Used to check our files with independent tools (python3 with nibabel, pydicom, VTK...).
int runCommand(const std::string& commandLine, std::string* output = nullptr);

} // namespace tarvex::test

namespace tarvex::test {
// Debian's interpreter, which has python3-nibabel, -pydicom, -vtk9 and -scipy; a python3
// earlier on PATH (pyenv and the like) may not.
inline constexpr const char* kDebianPython = "/usr/bin/python3";
} // namespace tarvex::test
