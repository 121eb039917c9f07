#include "shell/datamanager/DataManagerMenus.h"

namespace datamanager {

// No entries yet: every list opens no menu.
QMenu* buildContextMenu(ModelModule*, ListKind, SceneObject*)
{
    return nullptr;
}

} // namespace datamanager
