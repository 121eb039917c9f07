#pragma once

// Marks classes, functions and data that the launcher and the plug-ins use from the
// shared library. The library is built with default visibility on Linux, so this only
// documents the exported surface; it keeps one spelling should that ever change.
#if defined(_WIN32)
#  if defined(TARVEX_BUILDING_LIBRARY)
#    define TARVEX_EXPORT __declspec(dllexport)
#  else
#    define TARVEX_EXPORT __declspec(dllimport)
#  endif
#else
#  define TARVEX_EXPORT __attribute__((visibility("default")))
#endif
