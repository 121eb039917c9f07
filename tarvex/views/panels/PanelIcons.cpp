/*
 * Builds a QIcon from pixmaps in the resource icon folder: offName for the Off state, and onName
 * for On only when it is non-empty.
 */
#include "views/panels/PanelIcons.h"

#include <QPixmap>

namespace panelicons {

QIcon icon(const QString& offName, const QString& onName)
{
    static const QString folder = QStringLiteral(":/Tarvex/data/icon/");
    QIcon result;
    result.addPixmap(QPixmap(folder + offName), QIcon::Normal, QIcon::Off);
    if (!onName.isEmpty())
        result.addPixmap(QPixmap(folder + onName), QIcon::Normal, QIcon::On);
    return result;
}

} // namespace panelicons
