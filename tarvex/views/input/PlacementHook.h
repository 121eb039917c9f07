#pragma once

#include <functional>

class PointSetObject;

// What a click places in SphereMode. The open placing tool (or a test) installs a maker
// beside the brush data; the views know no tool classes. On a click (left release at the
// press position, on something picked) the view calls the maker once and, when it returns an
// object, moves it to the picked world point and hands it to Scene::addPolyData(obj, false).
// The maker returns a new object without parent that the caller owns, or null for nothing.
// No maker installed (empty): nothing is placed. GUI thread only.
using PlacementHook = std::function<PointSetObject*()>;
