// GLEW's entry points for the library's GL code, loaded for the current context. Apart from
// the benchmark's own file: GLEW's header and Qt's context headers cannot meet in one file.
#include <GL/glew.h>

bool loadGlewForCurrentContext()
{
    glewExperimental = GL_TRUE;
    const bool loaded = glewInit() == GLEW_OK;
    glGetError(); // glewInit may leave GL_INVALID_ENUM behind
    return loaded;
}
