#pragma once

#include "TarvexExport.h"

class PointSetObject;

// A mirrored copy of `set` about the plane through `point` with normal `normal` (three doubles
// each, world millimetres; the normal need not be unit length). The copy comes from
// set->clone() (same kind, data and pose), keeps the pose, and has its vertices reflected in
// its own frame so that in world coordinates it is the mirror image; a mesh copy also has every
// triangle's order reversed so its faces still point outwards. A zero normal leaves the
// positions unchanged (a mesh copy is then only reversed).
//
// Returns the copy (not in the Scene, no parent, owned by the caller, a new object's name), or
// null when `set` is null or has no points, or when the kind cannot be cloned (robots, brain
// models and widgets return no clone).
TARVEX_EXPORT PointSetObject* mirrorReflection(PointSetObject* set, const double* point, const double* normal);
