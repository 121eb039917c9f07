/*
 * Stores the file dialogs' start folder as one value in the application settings.
 */
#include "scene/ui/LastDirectory.h"

#include <QSettings>

namespace {
const QString kKey = QStringLiteral("last_directory");
}

QString lastDirectory() { return QSettings().value(kKey).toString(); }

void rememberLastDirectory(const QString& folder) { QSettings().setValue(kKey, folder); }
