#pragma once

#include <QIcon>
#include <QString>

// The view panels' tool-bar icons, drawn in code (no picture files): small 32 x 32
// pictograms named like the icon files the panels refer to, e.g. "frustum.png" (a viewing
// frustum), "parallel.png" (parallel rays), "V.png" / "Voff.png" (volume rendering on / off),
// "r.png", "g.png", "b.png" (a plane in red, green, blue), "capture.png", "setting.png",
// "frame.png" (three axes), "A_on.png" / "A_off.png" (annotation text on / off).
// An unknown name gives a grey tile with the name's first letter.
namespace panelicons {

QImage draw(const QString& name);
// One picture for both states, or `offName` for the off state and `onName` for the on state
// of a checkable action.
QIcon icon(const QString& offName, const QString& onName = QString());

} // namespace panelicons
