#include "scene/model/FileDialogs.h"

#include "log/Log.h"

#include <QString>

FileDialogs& fileDialogs()
{
    // Constant-initialised, so the ui target may fill it from its own static initialisers.
    static FileDialogs table;
    return table;
}

void logMissingFileDialog(const char* what)
{
    LOG << QStringLiteral("%1: no file dialogs in this program").arg(QString::fromUtf8(what));
}
