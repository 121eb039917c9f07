#pragma once

#include <QIcon>
#include <QString>

// The view panels' tool-bar icons, read from the workstation's icon resources
// (":/Tarvex/data/icon/", made at build time like every other icon; tarvex/data), e.g.
// "frustum.png" / "parallel.png" (projection), "V.png" / "Voff.png" (volume rendering on / off),
// "r.png", "g.png", "b.png" (the planes), "capture.png", "setting.png", "frame.png" (three
// axes), "A_on.png" / "A_off.png" (annotation text on / off).
namespace panelicons {

// One picture for both states, or `offName` for the off state and `onName` for the on state
// of a checkable action.
QIcon icon(const QString& offName, const QString& onName = QString());

} // namespace panelicons
