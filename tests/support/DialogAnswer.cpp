#include "support/DialogAnswer.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

namespace tarvex::test {

namespace {

    constexpr int kPollMs = 20;
    // Marks a dialog some answer has taken, so that no later answer takes it again while it is
    // still closing.
    const char* const kAnsweredProperty = "tarvexTestAnswered";

    bool isAnswered(const QWidget* w) { return w->property(kAnsweredProperty).toBool(); }

    void markAnswered(QWidget* w) { w->setProperty(kAnsweredProperty, true); }

    // A file dialog that is shown and exposed on the display (so answering it cannot race the
    // window system's mapping of it) and that no answer has taken yet.
    QFileDialog* openUnansweredFileDialog()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (dialog && dialog->isVisible() && !isAnswered(dialog) && dialog->windowHandle() &&
                dialog->windowHandle()->isExposed())
                return dialog;
        }
        return nullptr;
    }

    // Cancels every shown modal dialog (a file dialog, or a message box over it), so that the
    // exec() of the code under test returns and the test goes on to report its failure.
    int cancelOpenModalDialogs()
    {
        int cancelled = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(w);
            if (dialog && dialog->isVisible() && dialog->isModal()) {
                markAnswered(dialog);
                dialog->reject();
                ++cancelled;
            }
        }
        return cancelled;
    }

    // One answer: waits for its dialog, answers it, and watches that it closes. A watchdog fails
    // the test and cancels what is open when either step takes longer than the deadline; an
    // answer whose test ended without its dialog stops there (and fails that test's report).
    class PendingAnswer : public QObject
    {
    public:
        explicit PendingAnswer(std::function<void(QFileDialog*)> answer)
            : QObject(qApp)
            , answer(std::move(answer))
            , owner(::testing::UnitTest::GetInstance()->current_test_info())
        {
            clock.start();
            connect(&timer, &QTimer::timeout, this, &PendingAnswer::poll);
            timer.start(kPollMs);
        }

    private:
        enum class Phase
        {
            Waiting,
            Closing,
            Expired
        };

        void poll()
        {
            if (::testing::UnitTest::GetInstance()->current_test_info() != owner) {
                if (phase == Phase::Waiting)
                    ADD_FAILURE() << "a file dialog answer set up in " << ownerName() << " never saw its dialog";
                finish();
                return;
            }
            switch (phase) {
            case Phase::Waiting:
                if (QFileDialog* dialog = openUnansweredFileDialog()) {
                    markAnswered(dialog);
                    answered = dialog;
                    phase = Phase::Closing;
                    clock.restart();
                    answer(dialog);
                } else if (clock.elapsed() > kDialogWatchdogMs) {
                    ADD_FAILURE() << "no file dialog to answer appeared within " << kDialogWatchdogMs << " ms";
                    // A dialog that still comes is cancelled below, so that its exec() returns.
                    phase = Phase::Expired;
                }
                return;
            case Phase::Closing:
                if (!answered || !answered->isVisible()) {
                    finish();
                } else if (clock.elapsed() > kDialogWatchdogMs) {
                    ADD_FAILURE() << "the answered file dialog was still open after " << kDialogWatchdogMs << " ms";
                    cancelOpenModalDialogs();
                    finish();
                }
                return;
            case Phase::Expired:
                if (QFileDialog* late = openUnansweredFileDialog()) {
                    markAnswered(late);
                    late->reject();
                }
                return;
            }
        }

        void finish()
        {
            timer.stop();
            deleteLater();
        }

        std::string ownerName() const
        {
            return owner ? std::string(owner->test_suite_name()) + "." + owner->name() : std::string("no test");
        }

        std::function<void(QFileDialog*)> answer;
        const ::testing::TestInfo* owner;
        QTimer timer;
        QElapsedTimer clock;
        Phase phase = Phase::Waiting;
        QPointer<QFileDialog> answered;
    };

    // One menu answer: polls for an active popup menu that no answer has taken, then answers it.
    class PendingMenuAnswer : public QObject
    {
    public:
        PendingMenuAnswer(QString choice, QStringList* entries)
            : QObject(qApp)
            , choice(std::move(choice))
            , entries(entries)
        {
            clock.start();
            connect(&timer, &QTimer::timeout, this, &PendingMenuAnswer::poll);
            timer.start(kPollMs);
        }

    private:
        void poll()
        {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible() || isAnswered(menu)) {
                if (clock.elapsed() > kDialogWatchdogMs) {
                    ADD_FAILURE() << "no context menu to answer appeared within " << kDialogWatchdogMs << " ms";
                    finish();
                }
                return;
            }
            markAnswered(menu);
            QAction* chosen = nullptr;
            entries->clear();
            for (QAction* a : menu->actions()) {
                *entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
                if (!choice.isEmpty() && a->text() == choice)
                    chosen = a;
            }
            finish();
            menu->close();
            // Triggered directly rather than by a Return key press on the active entry: a menu
            // that opens under the display's pointer gets hover events that can move the active
            // entry before the key arrives, and another entry would run. exec() returns only once
            // this poll is over, so the menu and its actions are still alive here; a disabled
            // entry does nothing, as from the keyboard.
            if (chosen)
                chosen->trigger();
        }

        void finish()
        {
            timer.stop();
            deleteLater();
        }

        QString choice;
        QStringList* entries;
        QTimer timer;
        QElapsedTimer clock;
    };

} // namespace

void answerNextMenu(const QString& choice, QStringList* entries) { new PendingMenuAnswer(choice, entries); }

void answerNextFileDialog(std::function<void(QFileDialog*)> answer)
{
    // Polled: the dialog exists only once the code under test has reached exec(), and the
    // timer's events keep coming from inside that nested event loop.
    new PendingAnswer(std::move(answer));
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
            // selectFile() leaves the name field alone while it has the keyboard focus, which it
            // has once the window system activated the dialog: the proposed name would be
            // accepted instead. Typed in, as a user would, the choice holds either way.
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(choice);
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
