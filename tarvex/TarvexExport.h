#pragma once

// Marks classes, functions and data that the launcher, the plug-ins and the tests use from
// the shared library. The library is built with hidden visibility (tarvex/CMakeLists.txt):
// whatever lacks this mark stays inside libTarvex and fails to link from outside. Mark the
// class, not single members, when its vtable, type info (dynamic_cast, qobject_cast, a
// caught exception) or meta-object is used across the boundary.
#if defined(_WIN32)
#if defined(TARVEX_BUILDING_LIBRARY)
#define TARVEX_EXPORT __declspec(dllexport)
#else
#define TARVEX_EXPORT __declspec(dllimport)
#endif
#else
#define TARVEX_EXPORT __attribute__((visibility("default")))
#endif
