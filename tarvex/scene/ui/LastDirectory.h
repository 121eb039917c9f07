#pragma once

#include "TarvexExport.h"

#include <QString>

// The folder every file dialog starts in, kept in the settings store under "last_directory"
// (organisation "ORLA", application "Tarvex"). Empty until a dialog stored one.
TARVEX_EXPORT QString lastDirectory();
TARVEX_EXPORT void rememberLastDirectory(const QString& folder);
