#include "scene/model/ItemDrawing.h"

ItemDrawing& itemDrawing()
{
    // Constant-initialised, so the views may fill it from their own static initialisers.
    static ItemDrawing table;
    return table;
}
