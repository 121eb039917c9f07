#include "support/DialogAnswer.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

namespace tarvex::test {

void answerNextFileDialog(std::function<void(QFileDialog*)> answer)
{
    // Polled: the dialog exists only once the code under test has reached exec(), and the
    // timer's events keep coming from inside that nested event loop.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, answer = std::move(answer)] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        timer->stop();
        timer->deleteLater();
        answer(dialog);
    });
    timer->start(20);
}

void answerSaveDialog(const QString& choice, QString* proposed, QString* caption, QStringList* filters)
{
    answerNextFileDialog([=](QFileDialog* dialog) {
        *caption = dialog->windowTitle();
        *filters = dialog->nameFilters();
        const QStringList selected = dialog->selectedFiles();
        *proposed = selected.isEmpty() ? QString() : selected.first();
        if (choice.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(choice);
            // QFileDialog::accept() is protected; the meta-object reaches the slot.
            QMetaObject::invokeMethod(dialog, "accept");
        }
    });
}

void answerOpenDialog(const QString& folder, const QString& names, OpenDialogSeen* seen)
{
    answerNextFileDialog([=](QFileDialog* dialog) {
        seen->filters = dialog->nameFilters();
        seen->directory = dialog->directory().absolutePath();
        seen->existingFiles = dialog->fileMode() == QFileDialog::ExistingFiles;
        seen->detail = dialog->viewMode() == QFileDialog::Detail;
        if (names.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->setDirectory(folder);
        // Typed into the name field, as a user would, so that the dialog splits the names.
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(names);
        QMetaObject::invokeMethod(dialog, "accept");
    });
}

} // namespace tarvex::test
