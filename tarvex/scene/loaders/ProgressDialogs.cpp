#include "scene/loaders/ProgressDialogs.h"

ProgressDialogs& progressDialogs()
{
    // Constant-initialised, so the ui target may fill it from its own static initialisers.
    static ProgressDialogs table;
    return table;
}
