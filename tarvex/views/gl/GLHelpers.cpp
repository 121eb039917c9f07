/*
 * Implements the shared GL chores: error reports that name their call site by bare file name and
 * line, edge-clamped 2-D textures, and a guard that saves, overrides and restores the unpack
 * alignment.
 */
#include <GL/glew.h>

#include "views/gl/GLHelpers.h"

#include "log/Log.h"
#include "views/GLTextLayout.h"

#include <QFileInfo>

namespace glhelpers {

TightUnpackRows::TightUnpackRows()
{
    // The context's alignment is read first so the destructor restores whatever was set before,
    // not an assumed 4.
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
}

TightUnpackRows::~TightUnpackRows() { glPixelStorei(GL_UNPACK_ALIGNMENT, alignment); }

QString where(const char* file, int line)
{
    // QFileInfo drops the directory part of __FILE__, so a report names e.g. "GLHelpers.cpp: 116".
    return QStringLiteral("%1: %2").arg(QFileInfo(QString::fromUtf8(file)).fileName()).arg(line);
}

void logPendingError(const QString& where)
{
    // glGetError hands back and clears one error per call, so each call reports at most one
    // pending error.
    const GLenum code = glGetError();
    if (code == GL_NO_ERROR)
        return;
    LOG << QStringLiteral("GL Error 0x%1 Captured in %2: %3")
               .arg(QString::number(code, 16), where, gltext::errorName(code));
}

unsigned createClampedTexture2D(unsigned filter)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLint(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLint(filter));
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

} // namespace glhelpers
