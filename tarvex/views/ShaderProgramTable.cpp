/*
 * Builds the sixteen GL programs from a fixed recipe table and keeps them in a vector in recipe
 * order. load walks recipes() by index. Each recipe attaches shader objects taken from programs
 * built earlier, compiles its own source files read through getShaderContents, links, and for
 * transform-feedback recipes sets the captured varyings and links again. Failed programs are
 * logged and appended anyway, so positions never shift. Source text comes from plain files or, for
 * encoded loads, from a process-wide decoder held in a function-local static that setDecoder
 * replaces.
 */
#include "views/ShaderProgramTable.h"

#include "log/Log.h"

#include <QFile>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLShader>
#include <QOpenGLShaderProgram>

#include <utility>

namespace shaderprograms {

const std::vector<Recipe>& recipes()
{
    using S = Stage;
    // Built once, on the first call. Entry 8 borrows position 1 of program 0's shaders and
    // position 0 of program 4's; this works only because load builds lower indices first and
    // passes them in as `built`.
    static const std::vector<Recipe> table = {
        /* 0 */ {{}, {{S::Vertex, "vertexShader"}, {S::Fragment, "fragShader"}, {S::Geometry, "geometry"}}, {}},
        /* 1 */
        {{},
            {{S::Vertex, "imageViewVertexShader_dicom"}, {S::Fragment, "imageViewFragShader_dicom"},
                {S::Fragment, "labelColor"}},
            {}},
        /* 2 */ {{}, {{S::Vertex, "volumeRenderingVS"}, {S::Fragment, "volumeRenderingFS"}}, {}},
        /* 3 */ {{}, {{S::Fragment, "volumeRenderingRayCast"}, {S::Fragment, "labelColor"}}, {}},
        /* 4 */ {{}, {{S::Vertex, "annotationVertex"}, {S::Fragment, "annotationFrag"}}, {}},
        /* 5 */ {{}, {{S::Vertex, "fontVertex"}, {S::Fragment, "fontFrag"}}, {}},
        /* 6 */
        {{}, {{S::Vertex, "vertexContourShader"}, {S::Fragment, "fragContourShader"}, {S::Geometry, "GSContourShader"}},
            {"fragPosition"}},
        /* 7 */ {{}, {{S::Fragment, "AAFragShader"}}, {}},
        /* 8 */ {{{0, 1}, {4, 0}}, {{S::Geometry, "GS_normal"}}, {}},
        /* 9 */ {{}, {{S::Compute, "gradientComputeShader"}}, {}},
        /* 10 */ {{}, {{S::Fragment, "OIT"}}, {}},
        /* 11 */ {{}, {{S::Vertex, "vertexDynamic"}, {S::Vertex, "surfaceRule"}}, {"newPos", "newColor", "newNormal"}},
        /* 12 */ {{}, {{S::Fragment, "pclFragShader"}, {S::Vertex, "pclVertexShader"}}, {}},
        /* 13 */
        {{},
            {{S::Vertex, "polyline_VertexShader"}, {S::Fragment, "polyline_FragShader"},
                {S::Geometry, "polyline_GeomShader"}},
            {}},
        /* 14 */ {{}, {{S::Fragment, "volumeRenderingDRR"}, {S::Fragment, "labelColor"}}, {}},
        /* 15 */ {{}, {{S::Vertex, "vertexShader"}, {S::Fragment, "clipFragShader"}, {S::Geometry, "geometry"}}, {}},
    };
    return table;
}

QString sourcePath(const QString& prefix, const QString& name)
{
    // For example, prefix "data/" and name "OIT" give "data/shaders/OIT.glsl"; the prefix is used
    // as given, so it must end with its own separator.
    return QStringLiteral("%1shaders/").arg(prefix) + name + QStringLiteral(".glsl");
}

QString failureLine(int index, const QString& log)
{
    // Index 6 gives "In GLContextWnd shader 6: " followed by the program log.
    return QStringLiteral("In GLContextWnd shader %1: ").arg(index) + log;
}

QString relinkFailureLine(int index, const QString& log)
{
    return QStringLiteral("In GLContextWnd shader %1 relink: ").arg(index) + log;
}

} // namespace shaderprograms

namespace {

ShaderProgramTable::Decoder& decoder()
{
    // A function-local static, so setDecoder works even when called before any load, and an unset
    // std::function tests false in getShaderContents.
    static ShaderProgramTable::Decoder d;
    return d;
}

QOpenGLShader::ShaderType qtType(shaderprograms::Stage stage)
{
    switch (stage) {
    case shaderprograms::Stage::Vertex:
        return QOpenGLShader::Vertex;
    case shaderprograms::Stage::Geometry:
        return QOpenGLShader::Geometry;
    case shaderprograms::Stage::Fragment:
        return QOpenGLShader::Fragment;
    case shaderprograms::Stage::Compute:
        return QOpenGLShader::Compute;
    }
    // Reached only for a value outside the four enumerators; it keeps every path returning a
    // value.
    return QOpenGLShader::Fragment;
}

// Attaches the borrowed shaders and compiles the sources of one recipe; on the first failure
// returns false with the reason in `why`.
bool addShaders(QOpenGLShaderProgram& program, const shaderprograms::Recipe& recipe,
    const QVector<QOpenGLShaderProgram*>& built, const QString& prefix, bool encoded, QString& why)
{
    for (const shaderprograms::Borrowed& b : recipe.borrowed) {
        QOpenGLShader* shader = nullptr;
        // Both indices are bounds-checked, so naming a program not yet built or a position past
        // its list fails with a message instead of indexing out of range.
        if (b.program >= 0 && b.program < built.size()) {
            const QList<QOpenGLShader*> list = built[b.program]->shaders();
            if (b.position >= 0 && b.position < list.size())
                shader = list[b.position];
        }
        if (!shader || !program.addShader(shader)) {
            why = program.log();
            // Qt leaves the program log empty when the shader simply is not there.
            if (why.isEmpty())
                why = QStringLiteral("shader %1 of program %2 is missing").arg(b.position).arg(b.program);
            return false;
        }
    }
    // Sources are compiled only after every borrowed shader is attached, and the first compile
    // error ends the recipe.
    for (const shaderprograms::Source& s : recipe.sources) {
        const QString text =
            ShaderProgramTable::getShaderContents(shaderprograms::sourcePath(prefix, QLatin1String(s.name)), encoded);
        if (!program.addShaderFromSourceCode(qtType(s.stage), text)) {
            why = program.log();
            return false;
        }
    }
    return true;
}

} // namespace

ShaderProgramTable::ShaderProgramTable() = default;

ShaderProgramTable::~ShaderProgramTable() { clear(); }

void ShaderProgramTable::load(const QString& prefix, bool encoded)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context) {
        LOG << QStringLiteral("ShaderProgramTable::load: no current OpenGL context; no shader program was built");
        return;
    }
    // Cleared only after the context check, so a call without a context keeps the programs already
    // held.
    clear();
    const std::vector<shaderprograms::Recipe>& all = shaderprograms::recipes();
    for (int index = 0; index < int(all.size()); ++index) {
        const shaderprograms::Recipe& recipe = all[size_t(index)];
        auto* program = new QOpenGLShaderProgram();
        QString why;
        // At this point `table` holds only the programs with lower indices, which are all a recipe
        // can borrow from.
        bool ok = addShaders(*program, recipe, table, prefix, encoded, why);
        if (ok && !program->link()) {
            ok = false;
            why = program->log();
        }
        if (!ok)
            LOG << shaderprograms::failureLine(index, why);
        // Feedback varyings take effect only at a link, so they are set on the linked program and
        // it is linked a second time; a failed relink is logged, but the program keeps its index.
        if (ok && !recipe.feedbackVaryings.empty()) {
            std::vector<const char*> names(recipe.feedbackVaryings.begin(), recipe.feedbackVaryings.end());
            context->extraFunctions()->glTransformFeedbackVaryings(
                program->programId(), GLsizei(names.size()), names.data(), GL_INTERLEAVED_ATTRIBS);
            if (!program->link())
                LOG << shaderprograms::relinkFailureLine(index, program->log());
        }
        // Appended whether or not it built, so each position in `table` keeps matching its recipe
        // index.
        table.append(program);
    }
}

void ShaderProgramTable::clear()
{
    // Program 8 holds shaders owned by programs 0 and 4; Qt drops a destroyed shader from
    // every program that holds it, so the order of deletion does not matter.
    for (QOpenGLShaderProgram* program : std::as_const(table))
        delete program;
    table.clear();
}

QOpenGLShaderProgram* ShaderProgramTable::program(int index) const
{
    return index >= 0 && index < table.size() ? table[index] : nullptr;
}

unsigned ShaderProgramTable::programId(int index) const
{
    QOpenGLShaderProgram* p = program(index);
    // 0 is never the name of a GL program object, so callers can test it as "none".
    return p ? p->programId() : 0u;
}

QString ShaderProgramTable::getShaderContents(const QString& path, bool encoded)
{
    if (encoded)
        return decoder() ? decoder()(path) : QStringLiteral("wrong");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("wrong");
    // The whole file is read at once; a file that cannot be opened gives the same "wrong" as a
    // missing decoder.
    return QString::fromLatin1(file.readAll());
}

// Replaces the decoder for every later encoded read; programs already built are not rebuilt.
void ShaderProgramTable::setDecoder(Decoder d) { decoder() = std::move(d); }
