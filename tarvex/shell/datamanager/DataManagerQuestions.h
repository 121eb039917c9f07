#pragma once

#include "TarvexExport.h"

#include <QString>

#include <optional>

class QWidget;

// The questions the Data Manager's menu entries ask before they act: modal dialogs on the GUI
// thread, each with `parent` as its parent. They only ask; what is done with the answer is in
// DataManagerActions.h. A modal dialog runs a nested event loop, in which loaders and
// plug-ins may delete the object the question was about: callers look their target up again
// after asking.

// The rename dialog: title "QInputDialog::getText()", label "New name:", normal echo,
// pre-filled with `current` as the lists show it (tarvex::log::plainLine: a direction mark or a
// line separator as its visible escape); that text taken back unedited gives `current` itself.
// Empty on Cancel (an empty text on OK comes back empty too).
TARVEX_EXPORT std::optional<QString> askNewName(QWidget* parent, const QString& current);

// A number dialog (QInputDialog::getDouble). Empty on Cancel.
struct NumberQuestion
{
    QString title;
    QString label;
    double start = 0;
    double minimum = 0;
    double maximum = 0;
    int decimals = 0;
};
TARVEX_EXPORT std::optional<double> askNumber(QWidget* parent, const NumberQuestion& question);

// "scale" of an axis frame, and "Point Size" of a point cloud.
TARVEX_EXPORT NumberQuestion frameScaleQuestion();
TARVEX_EXPORT NumberQuestion pointRadiusQuestion();

// "Decimate": the slider dialog "Decimation proportion" (0 to 100, step 1, suffix "%", starting
// at 10, with OK and cancel buttons), modal. The percentage, or empty on Cancel.
TARVEX_EXPORT std::optional<int> askDecimationPercent(QWidget* parent);

// File dialogs starting in the settings folder "last_directory". On OK the absolute path of
// the chosen file's folder is stored under "last_directory" and the path is returned; Cancel
// returns an empty string and stores nothing.
TARVEX_EXPORT QString askOpenFile(QWidget* parent, const QString& caption, const QString& filter);
TARVEX_EXPORT QString askSaveFile(QWidget* parent, const QString& caption, const QString& filter);
