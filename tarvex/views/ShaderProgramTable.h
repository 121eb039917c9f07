#pragma once

#include "TarvexExport.h"

#include <QString>
#include <QVector>

#include <functional>
#include <vector>

class QOpenGLShaderProgram;

// The sixteen GLSL programs every GL view draws with, chosen by index. The indices are a
// contract: each drawing routine names the index it uses and sets uniforms by location.
//
//   0  surfaces                     V vertexShader, F fragShader, G geometry
//   1  slice image                  V imageViewVertexShader_dicom, F imageViewFragShader_dicom,
//                                   F labelColor
//   2  volume box entry/exit        V volumeRenderingVS, F volumeRenderingFS
//   3  volume ray casting           F volumeRenderingRayCast, F labelColor
//   4  annotations                  V annotationVertex, F annotationFrag
//   5  overlay text                 V fontVertex, F fontFrag
//   6  mesh cut by a plane          V vertexContourShader, F fragContourShader, G GSContourShader;
//                                   transform feedback "fragPosition"
//   7  multisample resolve          F AAFragShader
//   8  flat-shaded surfaces         the compiled F of program 0, the compiled V of program 4,
//                                   G GS_normal
//   9  volume gradients             C gradientComputeShader
//  10  translucency resolve         F OIT
//  11  deformable-surface step      V vertexDynamic, V surfaceRule; transform feedback "newPos", "newColor",
//                                   "newNormal"
//  12  point clouds                 F pclFragShader, V pclVertexShader
//  13  polylines                    V polyline_VertexShader, F polyline_FragShader,
//                                   G polyline_GeomShader
//  14  radiographs                  F volumeRenderingDRR, F labelColor
//  15  clipped surfaces             V vertexShader, F clipFragShader, G geometry
//
// "labelColor" is a shared fragment shader object: it defines `vec3 labelColorOf(int label)`
// with the label rule of views/LabelColors.h and calls `vec4 labelColorEntry(int index)`,
// which the program's own fragment shader defines over its label table block. Transform
// feedback outputs are captured interleaved.
namespace shaderprograms {

// The slots of the table above; drawing code names these instead of bare indices.
enum Program : int
{
    kSurface = 0,
    kSliceImage = 1,
    kVolumeBox = 2,
    kVolumeRayCast = 3,
    kAnnotation = 4,
    kOverlayText = 5,
    kMeshContour = 6,
    kMultisampleResolve = 7,
    kFlatSurface = 8,
    kVolumeGradient = 9,
    kTranslucencyResolve = 10,
    kDeformableStep = 11,
    kPointCloud = 12,
    kPolyline = 13,
    kRadiograph = 14,
    kClippedSurface = 15,
};

constexpr int kProgramCount = kClippedSurface + 1;

enum class Stage
{
    Vertex,
    Geometry,
    Fragment,
    Compute
};

struct Source
{
    Stage stage;
    const char* name; // file name under "shaders/" without ".glsl"
};

// A shader object compiled by an earlier program, taken by its position in that program's
// QOpenGLShaderProgram::shaders() list.
struct Borrowed
{
    int program;
    int position;
};

struct Recipe
{
    std::vector<Borrowed> borrowed;            // attached first, in this order
    std::vector<Source> sources;               // then compiled and attached, in this order
    std::vector<const char*> feedbackVaryings; // set after the first link, then relinked
};

// The sixteen recipes, by index.
TARVEX_EXPORT const std::vector<Recipe>& recipes();

// "<prefix>shaders/<name>.glsl", e.g. ":/shaders/vertexShader.glsl" for prefix ":/".
TARVEX_EXPORT QString sourcePath(const QString& prefix, const QString& name);

// The log lines of a failed build or link and of a failed relink with transform feedback.
TARVEX_EXPORT QString failureLine(int index, const QString& log);
TARVEX_EXPORT QString relinkFailureLine(int index, const QString& log);

} // namespace shaderprograms

// Owns the built programs. The master GL view holds one table for the whole process; the
// other views only read it.
//
// load() needs a current OpenGL context; the programs belong to that context's share group.
// A program that fails to build or link is logged (one line, failureLine) and still keeps
// its index, so every later index stays in place; drawing with it draws nothing. Delete
// the table (or call clear()) while a context of the share group is current or still alive.
class TARVEX_EXPORT ShaderProgramTable
{
public:
    ShaderProgramTable();
    ~ShaderProgramTable();
    ShaderProgramTable(const ShaderProgramTable&) = delete;
    ShaderProgramTable& operator=(const ShaderProgramTable&) = delete;

    // Builds programs 0 to 15 in index order from "<prefix>shaders/<name>.glsl", replacing
    // any programs already held. Without a current context it logs and builds nothing.
    void load(const QString& prefix = QStringLiteral(":/"), bool encoded = false);
    // Deletes every program; the table is empty afterwards.
    void clear();

    bool isEmpty() const { return table.isEmpty(); }
    int size() const { return table.size(); }
    // The program at `index`; null outside the table (and so for any index while empty).
    QOpenGLShaderProgram* program(int index) const;
    // Its GL name; 0 outside the table. A failed program has a name but is not linked.
    unsigned programId(int index) const;
    const QVector<QOpenGLShaderProgram*>& programs() const { return table; }

    // The text of a shader file: with `encoded`, what the installed decoder makes of the
    // path; otherwise the file read whole as Latin-1. A file that cannot be read (or an
    // encoded read without decoder) gives "wrong", which then fails to compile.
    static QString getShaderContents(const QString& path, bool encoded);
    // The decoder of enciphered shader files, installed by the application object.
    using Decoder = std::function<QString(const QString& path)>;
    static void setDecoder(Decoder decoder);

private:
    QVector<QOpenGLShaderProgram*> table;
};
