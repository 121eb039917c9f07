/*
 * Modal questions that the Data Manager's menu entries ask: a rename prompt, a number prompt
 * filled from a NumberQuestion, a decimation slider, and open and save file pickers. The number,
 * rename and decimation questions return an empty optional on Cancel, and the file pickers return
 * an empty string, so callers can tell a refusal from an answer. The file pickers start in
 * lastDirectory(). On OK, remembered() stores the chosen file's folder, so the next picker opens
 * there.
 */
#include "shell/datamanager/DataManagerQuestions.h"

#include "log/Log.h"
#include "scene/ui/LastDirectory.h"
#include "views/editors/SlideWnd.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>

std::optional<QString> askNewName(QWidget* parent, const QString& current)
{
    // The name is shown with the log's visible marks, as the lists show it; taken back
    // unedited, those marks must not become the name.
    const QString shown = tarvex::log::plainLine(current);
    bool ok = false;
    const QString text = QInputDialog::getText(
        parent, QStringLiteral("QInputDialog::getText()"), QStringLiteral("New name:"), QLineEdit::Normal, shown, &ok);
    if (!ok)
        return std::nullopt;
    // The answer is compared with the shown text, not with current. When OK is pressed without an
    // edit, current comes back with its real characters instead of the visible marks that
    // plainLine put in. Any edit returns the typed text as it is.
    return text == shown ? current : text;
}

std::optional<double> askNumber(QWidget* parent, const NumberQuestion& q)
{
    bool ok = false;
    const double value =
        QInputDialog::getDouble(parent, q.title, q.label, q.start, q.minimum, q.maximum, q.decimals, &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

NumberQuestion frameScaleQuestion()
{
    // Fields in order are title, label, start, minimum, maximum and decimals. This question starts
    // at 1.5 within 0..100 and uses 2 decimals.
    return {QStringLiteral("input scale"), QStringLiteral("scale:"), 1.5, 0, 100, 2};
}

NumberQuestion pointRadiusQuestion()
{
    // Starts at 1 within 0..100000 and uses 3 decimals.
    return {QStringLiteral("Point Size"), QStringLiteral("Input Point Radius"), 1, 0, 100000, 3};
}

std::optional<int> askDecimationPercent(QWidget* parent)
{
    SlideWnd dialog(QStringLiteral("Decimation proportion"), true, true, 0, 100, 1, QStringLiteral("%"));
    // setParent with flags replaces the window flags; adding Qt::Dialog keeps the slider a
    // separate window over parent rather than turning it into an embedded child widget.
    if (parent)
        dialog.setParent(parent, dialog.windowFlags() | Qt::Dialog);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.getThreshold();
}

namespace {

QString remembered(const QString& path)
{
    // Cancel yields an empty path; skipping it here keeps the stored folder from being overwritten
    // with nothing.
    if (!path.isEmpty())
        rememberLastDirectory(QFileInfo(path).absolutePath());
    return path;
}

} // namespace

QString askOpenFile(QWidget* parent, const QString& caption, const QString& filter)
{
    return remembered(QFileDialog::getOpenFileName(parent, caption, lastDirectory(), filter));
}

QString askSaveFile(QWidget* parent, const QString& caption, const QString& filter)
{
    return remembered(QFileDialog::getSaveFileName(parent, caption, lastDirectory(), filter));
}
