#pragma once

#include <QString>

// Small GL chores shared by the view and its parts. Every function needs a current context
// whose GL entry points GLEW has loaded.
namespace glhelpers {

// "<file name>: <line>" of the call site, the place a GL error report names.
#define TARVEX_GL_WHERE (glhelpers::where(__FILE__, __LINE__))
QString where(const char* file, int line);

// Logs "GL Error 0x<code> Captured in <where>: <name>" when an error is pending and so
// clears it; logs nothing otherwise.
void logPendingError(const QString& where);

// A new 2-D texture clamped at its edges with the given filter (GL_NEAREST or GL_LINEAR),
// left unbound. Owned by the caller.
unsigned createClampedTexture2D(unsigned filter);

// Pixel rows read from memory exactly as they lie (unpack alignment 1) for the guard's
// lifetime; the context's alignment is put back afterwards.
class TightUnpackRows
{
public:
    TightUnpackRows();
    ~TightUnpackRows();
    TightUnpackRows(const TightUnpackRows&) = delete;
    TightUnpackRows& operator=(const TightUnpackRows&) = delete;

private:
    int alignment = 4;
};

} // namespace glhelpers
