#pragma once

#include "TarvexExport.h"

#include <QString>

#include <vector>

class ModuleWidget;

// Loads the module plug-ins from the folder "plugins" inside `executableFolder` (entered with
// QDir::cd; the working directory is never changed). Every file, by name ignoring case, is
// tried as a Qt plug-in; each one that yields an instance is logged as
// "<name> Module: (author: <author>, version: <version>)" from its "MetaData", and those whose
// instance answers "orla.Tarvex.ModuleWidget" are returned in that order (the caller owns
// them). A file that yields no instance (no Qt plug-in, or one that fails to load) is skipped
// after one line, "The plug-in file <file name> was not loaded: <the loader's error text>";
// a missing "plugins" folder gives nothing and no line. An instance of another interface is
// logged and left alone. Libraries are never unloaded. GUI thread only (the modules'
// constructors run here).
TARVEX_EXPORT std::vector<ModuleWidget*> loadModulePlugins(const QString& executableFolder);
