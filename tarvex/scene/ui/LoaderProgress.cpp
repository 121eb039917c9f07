// The loaders' progress dialog. The loader threads need Qt Core only and reach it through the
// table of scene/loaders/ProgressDialogs.h, which this file fills when the library is loaded.
#include "scene/loaders/IOWorkerThread.h"
#include "scene/loaders/ProgressDialogs.h"

#include <QProgressDialog>

namespace {

QProgressDialog* createLoaderDialog(const QString& label)
{
    auto* dialog = new QProgressDialog();
    dialog->setCancelButton(nullptr);
    dialog->setLabelText(label);
    dialog->setRange(0, 100);
    dialog->setMinimumWidth(300);
    dialog->setModal(true);
    dialog->setAutoReset(false);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

QObject* dialogAsObject(QProgressDialog* dialog) { return dialog; }

void followLoader(IOWorkerThread& thread, QProgressDialog* dialog)
{
    QObject::connect(&thread, &IOWorkerThread::shownStep, dialog, &QProgressDialog::setValue);
    dialog->show();
}

const bool progressRegistered = [] {
    ProgressDialogs& d = progressDialogs();
    d.create = &createLoaderDialog;
    d.asObject = &dialogAsObject;
    d.follow = &followLoader;
    return true;
}();

} // namespace
