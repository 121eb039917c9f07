// The progress-dialog members of IOWorkerThread. They are the only widget code of the loaders,
// so they are compiled into the ui target: the loader threads themselves need Qt Core only.
#include "scene/loaders/IOWorkerThread.h"

#include <QProgressDialog>

void IOWorkerThread::setProgressDialog(QProgressDialog* dialog)
{
    dialog_ = dialog;
}

QProgressDialog* IOWorkerThread::getProgressDialog() const
{
    return dialog_.data();
}

void IOWorkerThread::startLoading(Scene* scene, QProgressDialog* dialog)
{
    setScene(scene);
    setProgressDialog(dialog);
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    if (dialog) {
        connect(this, &QThread::finished, dialog, &QObject::deleteLater);
        connect(this, &IOWorkerThread::finishedStep, dialog, &QProgressDialog::setValue);
        dialog->show();
    }
    start(QThread::InheritPriority);
}

QProgressDialog* IOWorkerThread::createProgressDialog(const QString& label)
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
