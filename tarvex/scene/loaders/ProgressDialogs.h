#pragma once

#include "TarvexExport.h"

class IOWorkerThread;
class QObject;
class QProgressDialog;
class QString;

// The progress dialogs of the loader threads. A dialog is widget code and lives in scene/ui,
// above the loaders, so IOWorkerThread reaches it through this table, which the ui target
// fills when the library is loaded. With an empty table (a program without scene/ui) no
// dialog is created and the loaders run without showing progress.
struct ProgressDialogs
{
    // A new modal loader dialog with `label` (see IOWorkerThread::createProgressDialog).
    QProgressDialog* (*create)(const QString& label) = nullptr;
    // The dialog as the QObject it is (a widget's base class is not known here).
    QObject* (*asObject)(QProgressDialog* dialog) = nullptr;
    // Connects the thread's progress to the dialog's value and shows the dialog.
    void (*follow)(IOWorkerThread& thread, QProgressDialog* dialog) = nullptr;
};

// The process-wide table; GUI thread.
TARVEX_EXPORT ProgressDialogs& progressDialogs();
