#pragma once

#include "TarvexExport.h"

class Scene;

// What the position attachment holds, turned into a world point. The drawing programs write
// a point set's MODEL position (its model matrix, pose and transform node, maps it to the
// world), a Point3D marker's sphere surface (the marker's own position stands for it) and
// world positions for everything else. Picks and scene captures map every pixel with this
// one rule. `xyz` is replaced in place; id 0 or an unknown id leaves it as it is.
TARVEX_EXPORT void pickedPointToWorld(Scene* scene, unsigned id, double* xyz);
