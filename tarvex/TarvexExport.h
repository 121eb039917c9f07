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

// Marks the switches only the tests turn (overrides of settings, stand-ins for the system's
// answers, the readers run in the calling process): exported only from a library built with the
// tests (TARVEX_BUILD_TESTS, which defines TARVEX_EXPORT_TEST_SWITCHES for the object libraries
// that define such switches, tarvex/scene/CMakeLists.txt). The library that ships keeps them
// hidden, so nothing that loads it can turn them; code linked from the object libraries (the
// fuzz targets) reaches them either way.
#if defined(TARVEX_EXPORT_TEST_SWITCHES)
#define TARVEX_TEST_SWITCH TARVEX_EXPORT
#else
#define TARVEX_TEST_SWITCH
#endif
