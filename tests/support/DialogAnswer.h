#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QFileDialog;

namespace tarvex::test {

// Code under test opens its file dialogs with exec(), which blocks in a nested event loop; these
// helpers are set up before that call and answer the dialog from a timer. Each answers one
// dialog only: the first file dialog that is shown, exposed on the display and not taken by an
// earlier answer (a previous dialog may still be closing when the next answer is set up).
//
// Watchdog: when no such dialog appears within kDialogWatchdogMs, or the answered dialog is
// still open that long after its answer, the current test fails and the open dialogs are
// cancelled so that exec() returns instead of hanging. An answer left over when its test ends
// fails too. GUI test programs only. A minute: a window that repaints four views on every
// tracker tick, under the sanitizers on two loaded cores, can take well over 15 s to show a menu.
constexpr int kDialogWatchdogMs = 60000;

// Calls `answer` with the next modal QFileDialog, which `answer` must accept or reject.
void answerNextFileDialog(std::function<void(QFileDialog*)> answer);

// Answers the next modal save dialog: records what it proposes (the first selected file), its
// caption and name filters, then picks `choice`, or cancels when `choice` is empty.
void answerSaveDialog(const QString& choice, QString* proposed, QString* caption, QStringList* filters);

// What an open dialog showed when it was answered.
struct OpenDialogSeen
{
    QStringList filters;
    QString directory;
    bool existingFiles = false; // several existing files can be chosen
    bool detail = false;        // the detail view
};

// Answers the next modal open dialog: records what it shows, then goes to `folder`, types
// `names` (quoted, blank-separated, as the dialog takes several) and accepts, or cancels when
// `names` is empty.
void answerOpenDialog(const QString& folder, const QString& names, OpenDialogSeen* seen);

// Answers the next context menu run with exec() (the active popup QMenu): records its entries
// ("-" for a separator) into `entries`, then closes the menu and triggers the entry whose text
// is `choice` (nothing when `choice` is empty or names no entry). The same watchdog as for
// dialogs.
void answerNextMenu(const QString& choice, QStringList* entries);

} // namespace tarvex::test
