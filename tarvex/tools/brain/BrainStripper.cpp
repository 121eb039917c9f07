/*
 * Runs a whole brain extraction on the GPU without a scene object. setImage uploads the volume as
 * a 16-bit integer texture and allocates a zeroed mask with the same geometry. strip then computes
 * the shared intensity statistics, builds an icosphere around the measured centre, steps it with
 * the surface rule by transform feedback, and cuts it slice by slice into the mask. Two programs
 * are built at construction, the mesh cut first and the update second, and every GL call, from
 * construction to destruction, expects the caller's context to be current. The vertex array holds
 * six floats per vertex, position then normal, as offsets from the centre.
 */
#include <GL/glew.h>

#include "tools/brain/BrainStripper.h"

#include "log/Log.h"
#include "tools/brain/BrainStatistics.h"
#include "tools/brain/NeighbourTable.h"
#include "tools/brain/SurfaceStepping.h"
#include "views/ShaderProgramTable.h"
#include "views/menu/SliceCut.h"

#include <QOpenGLShaderProgram>

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <utility>

namespace {

QString& sourcePrefix()
{
    // Shader sources are read under this prefix, which starts at the Qt resource root.
    static QString prefix = QStringLiteral(":/");
    return prefix;
}

// One program from resource sources, relinked with interleaved feedback varyings; null
// (deleted) when a stage fails to compile or the program to link.
QOpenGLShaderProgram* buildProgram(const std::vector<std::pair<QOpenGLShader::ShaderType, const char*>>& sources,
    const std::vector<const char*>& varyings)
{
    auto* program = new QOpenGLShaderProgram;
    bool ok = true;
    for (const auto& s : sources) {
        const QString text = ShaderProgramTable::getShaderContents(
            shaderprograms::sourcePath(sourcePrefix(), QLatin1String(s.second)), false);
        // ok short-circuits, so once a stage fails no further stages are added.
        ok = ok && program->addShaderFromSourceCode(s.first, text);
    }
    // The first link checks the stages. The varyings are declared afterwards and take effect only
    // at the next link, hence the second link.
    ok = ok && program->link();
    if (ok) {
        glTransformFeedbackVaryings(
            program->programId(), GLsizei(varyings.size()), varyings.data(), GL_INTERLEAVED_ATTRIBS);
        ok = program->link();
    }
    if (!ok) {
        delete program;
        return nullptr;
    }
    return program;
}

// Each vertex has six floats: the position in 0..2 and the normal in 3..5.
constexpr int kStrideFloats = 6;
constexpr float kDegree = float(M_PI / 180.0);

} // namespace

// The new prefix affects only programs built afterwards, such as those of a later initShaders.
void BrainStripper::setShaderSourcePrefix(const QString& prefix) { sourcePrefix() = prefix; }

float midpointOnSphere(const float* a, const float* b, float* out, float length)
{
    // The sum of the two points, scaled to length, lies on the sphere; for example, (r,0,0) and
    // (0,r,0) give (r/√2, r/√2, 0). Opposite points sum to zero, and the zero vector is passed
    // through unscaled.
    const float s[3] = {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
    const float norm = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    for (int i = 0; i < 3; ++i)
        out[i] = norm > 0 ? s[i] * length / norm : s[i];
    return norm;
}

BrainStripper::BrainStripper(QObject* parent)
    : QObject(parent)
{
    // The texture's nearest filtering and zero-border wrapping set here are set again in setImage,
    // which may replace the texture.
    GLuint buffers[2] = {0, 0};
    glGenBuffers(2, buffers);
    vertexBuffer = buffers[0];
    indexBuffer = buffers[1];
    glGenTextures(1, &volumeTexture);
    glBindTexture(GL_TEXTURE_3D, volumeTexture);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_BORDER);
    glBindTexture(GL_TEXTURE_3D, 0);
    initShaders();
}

BrainStripper::~BrainStripper()
{
    // The programs are deleted first; like the buffers and the texture, they need the context that
    // created them.
    deletePrograms();
    const GLuint buffers[2] = {vertexBuffer, indexBuffer};
    glDeleteBuffers(2, buffers);
    glDeleteTextures(1, &volumeTexture);
}

void BrainStripper::deletePrograms()
{
    qDeleteAll(programs);
    programs.clear();
    // ready drops with the programs, so strip and evolveSurface refuse to run until initShaders
    // succeeds again.
    ready = false;
}

bool BrainStripper::initShaders()
{
    deletePrograms();
    using S = QOpenGLShader;
    // The cut is the views' mesh-cut program built anew; the update program links the
    // views' surface rule with the stripper's own vertex stage.
    QOpenGLShaderProgram* cut = buildProgram(
        {{S::Vertex, "vertexContourShader"}, {S::Fragment, "fragContourShader"}, {S::Geometry, "GSContourShader"}},
        {"fragPosition"});
    // The update program links two vertex shader objects together; its feedback writes newPos then
    // newNormal, interleaved in that order.
    QOpenGLShaderProgram* update =
        buildProgram({{S::Vertex, "stripperUpdate"}, {S::Vertex, "surfaceRule"}}, {"newPos", "newNormal"});
    // If either build fails, both programs are discarded and ready stays false.
    if (!cut || !update) {
        delete cut;
        delete update;
        return false;
    }
    // programs[0] is the cut and programs[1] the update; rasterizeSurface and evolveSurface index
    // them that way.
    programs = {cut, update};
    ready = true;
    return true;
}

void BrainStripper::setImage(const ImageType::Pointer& input)
{
    // A null image keeps the previous image, texture and mask.
    if (!input)
        return;
    image = input;
    const auto region = image->GetLargestPossibleRegion();
    for (int i = 0; i < 3; ++i) {
        dims[i] = unsigned(region.GetSize()[i]);
        spacing[i] = image->GetSpacing()[i];
        origin[i] = image->GetOrigin()[i];
    }
    // Immutable storage takes one allocation: a second image gets a fresh texture.
    if (textureAllocated) {
        glDeleteTextures(1, &volumeTexture);
        glGenTextures(1, &volumeTexture);
    }
    glBindTexture(GL_TEXTURE_3D, volumeTexture);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_BORDER);
    // One mip level of signed 16-bit integer texels, so voxel values are stored as integers rather
    // than normalized.
    glTexStorage3D(GL_TEXTURE_3D, 1, GL_R16I, GLsizei(dims[0]), GLsizei(dims[1]), GLsizei(dims[2]));
    // The context is the views' one: their uploads of rows of any width rely on the alignment
    // they set, so it is given back as found (a fixed 4 made a later upload of an odd-width
    // volume read past its voxels).
    GLint alignment = 1;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, GLsizei(dims[0]), GLsizei(dims[1]), GLsizei(dims[2]), GL_RED_INTEGER,
        GL_SHORT, image->GetBufferPointer());
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_3D, 0);
    textureAllocated = true;

    maskImage = ImageType::New();
    maskImage->CopyInformation(image);
    maskImage->SetRegions(region);
    // Allocate(true) zero-fills, so the mask stays background until rasterizeSurface draws into
    // it.
    maskImage->Allocate(true);
}

bool BrainStripper::strip()
{
    // The checks run in order: programs, then image, then statistics. Each failure logs and
    // returns false before any surface is built.
    if (!ready) {
        LOG << "Brain stripper: its GL programs did not build; nothing is stripped";
        return false;
    }
    if (!image) {
        LOG << "Brain stripper: no image to strip";
        return false;
    }
    if (!computeIntensityParameters())
        return false;
    // Level 5 gives 10242 vertices and 20480 triangles. A non-positive radius leaves an empty
    // surface, so the evolve and the cut do nothing, the mask stays zero, and strip still returns
    // true.
    generateSurface(float(radius), 5);
    evolveSurface(iterations);
    rasterizeSurface();
    return true;
}

bool BrainStripper::computeIntensityParameters()
{
    if (!image)
        return false;
    brainstats::Volume volume;
    volume.voxels = image->GetBufferPointer();
    for (int i = 0; i < 3; ++i) {
        volume.dims[i] = dims[i];
        volume.spacing[i] = spacing[i];
        volume.origin[i] = origin[i];
    }
    // With no box, the centre and radius come from the voxels at or above t.
    const brainstats::Statistics s = brainstats::compute(volume, sampling, radiusFactor, nullptr);
    if (!s.valid) {
        LOG << "Brain stripper: the volume has no voxels to sample";
        return false;
    }
    rule.t2 = s.t2;
    rule.t98 = s.t98;
    rule.t = s.t;
    rule.tm = s.tm;
    std::copy(s.centre, s.centre + 3, centre);
    radius = s.radius;
    return true;
}

void BrainStripper::generateSurface(float r, int level)
{
    vertexArray.clear();
    indexArray.clear();
    neighbourTable.clear();
    vertexCount = indexCount = triangleCount = 0;
    // A radius of 0, a NaN radius or a negative level leaves all counts at 0, and the GL buffers
    // keep their previous contents.
    if (!(r > 0.f) || level < 0)
        return;

    std::vector<std::array<float, 3>> points;
    // The ten ring vertices sit at latitude atan(1/2) above and below the equator, the upper ring
    // 36 degrees out of step with the lower; with the two poles they give the 12 icosahedron
    // vertices.
    const float e = std::atan(0.5f);
    points.push_back({0.f, 0.f, r});
    for (int k = 0; k < 5; ++k) {
        const float lon = (-126.f + 72.f * float(k)) * kDegree;
        points.push_back({r * std::cos(e) * std::cos(lon), r * std::cos(e) * std::sin(lon), r * std::sin(e)});
    }
    for (int k = 0; k < 5; ++k) {
        const float lon = (-90.f + 72.f * float(k)) * kDegree;
        points.push_back({r * std::cos(e) * std::cos(lon), r * std::cos(e) * std::sin(lon), -r * std::sin(e)});
    }
    points.push_back({0.f, 0.f, -r});
    // These are the 20 faces, each listed in the same turning order, and computeNormals takes the
    // normal direction from that order.
    std::vector<uint32_t> triangles = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5, 0, 5, 1, 1, 6, 2, 2, 6, 7, 2, 7, 3, 3, 7, 8,
        3, 8, 4, 4, 8, 9, 4, 9, 5, 5, 9, 10, 5, 10, 1, 1, 10, 6, 6, 11, 7, 7, 11, 8, 8, 11, 9, 9, 11, 10, 10, 11, 6};
    for (int pass = 0; pass < level; ++pass) {
        // Each pass makes one midpoint per edge. The key is the sorted index pair, so the two
        // triangles that share an edge reuse the same new vertex and the mesh stays closed.
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> midpoints;
        auto midpoint = [&](uint32_t p, uint32_t q) {
            const auto key = std::make_pair(std::min(p, q), std::max(p, q));
            const auto found = midpoints.find(key);
            if (found != midpoints.end())
                return found->second;
            std::array<float, 3> m;
            // The points are copied because push_back below can reallocate points and invalidate
            // references into it.
            const std::array<float, 3> pp = points[p], qq = points[q];
            midpointOnSphere(pp.data(), qq.data(), m.data(), r);
            points.push_back(m);
            return midpoints[key] = uint32_t(points.size() - 1);
        };
        std::vector<uint32_t> next;
        next.reserve(triangles.size() * 4);
        for (size_t i = 0; i + 2 < triangles.size(); i += 3) {
            const uint32_t A = triangles[i], B = triangles[i + 1], C = triangles[i + 2];
            const uint32_t AB = midpoint(A, B), BC = midpoint(B, C), CA = midpoint(C, A);
            // Each triangle becomes three corner triangles and a middle one, all in the parent's
            // winding, so the face count grows by 4 per pass (20, 80, 320, and so on).
            next.insert(next.end(), {A, AB, CA, AB, B, BC, CA, BC, C, AB, BC, CA});
        }
        triangles.swap(next);
    }

    vertexCount = uint32_t(points.size());
    indexArray = std::move(triangles);
    indexCount = uint32_t(indexArray.size());
    triangleCount = indexCount / 3;
    // The normals start at zero and are filled in by computeNormals.
    vertexArray.assign(size_t(vertexCount) * kStrideFloats, 0.f);
    for (uint32_t v = 0; v < vertexCount; ++v)
        std::copy(points[v].begin(), points[v].end(), vertexArray.begin() + std::ptrdiff_t(v) * kStrideFloats);
    computeNormals();

    std::vector<std::vector<uint32_t>> lists(vertexCount);
    // The lists keep first-seen order with no duplicates; each edge appears in two triangles but
    // is listed only once per end.
    auto append = [&](uint32_t v, uint32_t w) {
        if (std::find(lists[v].begin(), lists[v].end(), w) == lists[v].end())
            lists[v].push_back(w);
    };
    for (size_t i = 0; i + 2 < indexArray.size(); i += 3) {
        const uint32_t f = indexArray[i], g = indexArray[i + 1], h = indexArray[i + 2];
        append(f, g);
        append(f, h);
        append(g, f);
        append(g, h);
        append(h, f);
        append(h, g);
    }
    // A failed build only logs; evolveSurface checks that the table holds six entries per vertex
    // before stepping.
    if (!neighbours::buildTable(
            vertexArray.data(), vertexCount, kStrideFloats, 3, lists, neighbourTableWidth, neighbourTable))
        LOG << "Brain stripper: a surface vertex has more than six neighbours";
    uploadSurface();
}

void BrainStripper::setSurface(
    const double* centreWorld, const std::vector<float>& positions, const std::vector<uint32_t>& indices)
{
    // The positions are read as offsets from centreWorld, since the cut adds centre back through
    // toWorld.
    std::copy(centreWorld, centreWorld + 3, centre);
    // A trailing partial triple of coordinates is dropped.
    vertexCount = uint32_t(positions.size() / 3);
    vertexArray.assign(size_t(vertexCount) * kStrideFloats, 0.f);
    for (uint32_t v = 0; v < vertexCount; ++v)
        std::copy(positions.begin() + std::ptrdiff_t(v) * 3, positions.begin() + std::ptrdiff_t(v) * 3 + 3,
            vertexArray.begin() + std::ptrdiff_t(v) * kStrideFloats);
    indexArray.clear();
    for (size_t i = 0; i + 2 < indices.size(); i += 3)
        if (indices[i] < vertexCount && indices[i + 1] < vertexCount && indices[i + 2] < vertexCount)
            indexArray.insert(indexArray.end(), {indices[i], indices[i + 1], indices[i + 2]});
    indexCount = uint32_t(indexArray.size());
    triangleCount = indexCount / 3;
    // With the table cleared, evolveSurface never steps a surface set this way; it can only be
    // rasterized.
    neighbourTable.clear();
    computeNormals();
    uploadSurface();
}

void BrainStripper::uploadSurface()
{
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    // The whole six-float array is uploaded; the feedback runs read this buffer and overwrite it.
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertexArray.size() * sizeof(float)), vertexArray.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // GL_COPY_WRITE_BUFFER is used only as a binding point for the upload, so the array and
    // element bindings are left untouched.
    glBindBuffer(GL_COPY_WRITE_BUFFER, indexBuffer);
    glBufferData(
        GL_COPY_WRITE_BUFFER, GLsizeiptr(indexArray.size() * sizeof(uint32_t)), indexArray.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
}

void BrainStripper::computeNormals()
{
    // used counts the triangles that meet each vertex.
    std::vector<int> used(vertexCount, 0);
    for (uint32_t v = 0; v < vertexCount; ++v)
        std::fill_n(vertexArray.begin() + std::ptrdiff_t(v) * kStrideFloats + 3, 3, 0.f);
    auto at = [&](uint32_t v) { return Eigen::Map<Eigen::Vector3f>(vertexArray.data() + size_t(v) * kStrideFloats); };
    for (size_t i = 0; i + 2 < indexArray.size(); i += 3) {
        const uint32_t A = indexArray[i], B = indexArray[i + 1], C = indexArray[i + 2];
        Eigen::Vector3f n = (at(B) - at(A)).cross(at(C) - at(A));
        // A degenerate triangle adds a zero vector but still counts in used.
        if (n.norm() > 0)
            n.normalize();
        for (uint32_t v : {A, B, C}) {
            Eigen::Map<Eigen::Vector3f>(vertexArray.data() + size_t(v) * kStrideFloats + 3) += n;
            ++used[v];
        }
    }
    for (uint32_t v = 0; v < vertexCount; ++v) {
        Eigen::Map<Eigen::Vector3f> n(vertexArray.data() + size_t(v) * kStrideFloats + 3);
        if (used[v] > 0)
            n /= float(used[v]);
        if (n.norm() > 0)
            n.normalize();
    }
}

void BrainStripper::evolveSurface(int steps)
{
    stepsDone = 0;
    // Stepping needs the programs, at least one vertex and a full six-wide neighbour table;
    // otherwise stepsDone stays 0.
    if (!ready || vertexCount == 0 || neighbourTable.size() != size_t(vertexCount) * 6)
        return;
    const GLuint program = programs[1]->programId();
    surfacestep::RuleParameters parameters = rule;
    // Without a fixed outlier value, this image's t98 is used. rule itself is not changed, so each
    // run recomputes this value.
    if (!fixedOutlierValue)
        parameters.outlierValue = rule.t98;
    surfacestep::setRuleUniforms(program, centre, origin, spacing, dims, parameters);

    surfacestep::Run run;
    run.program = program;
    run.vertexBuffer = vertexBuffer;
    run.vertexCount = vertexCount;
    run.strideBytes = kStrideFloats * 4;
    // Six floats per vertex are read as two groups of three, which is kStrideFloats / 3.
    run.texelsPerVertex = 2;
    // Location 0 is the position at byte 0, and location 1 is the normal at byte 12, three floats
    // in.
    run.attributes = {{0, 3, 0}, {1, 3, 12}};
    run.neighbourTable = neighbourTable.data();
    run.volumeTexture = volumeTexture;
    run.steps = steps;
    run.autoStop = autoStop;
    // The stepper writes the final vertices back here, so the CPU array that the cut sorts by
    // matches the GPU buffer.
    run.cpuCopy = vertexArray.data();
    stepsDone = surfacestep::run(run).stepsDone;
}

void BrainStripper::rasterizeSurface()
{
    if (!maskImage)
        return;
    // The mask is cleared first, so a rerun never keeps the previous surface's labels, even when
    // nothing is drawn.
    maskImage->FillBuffer(0);
    if (!ready || vertexCount == 0 || indexCount == 0)
        return;

    // Only the triangles whose z-range reaches a slice's plane can give it crossings: the
    // triangles are drawn sorted by their lowest z, and each slice draws the run that can
    // reach it. The cut emits for edges whose ends lie within 1e-3 mm of the plane even on
    // one side of it, so the run is widened by more than that.
    const size_t triangles = indexArray.size() / 3;
    std::vector<float> zMin(triangles);
    std::vector<uint32_t> order(triangles);
    std::iota(order.begin(), order.end(), 0u);
    float span = 0;
    for (size_t f = 0; f < triangles; ++f) {
        float lo = 1e30f, hi = -1e30f;
        for (int c = 0; c < 3; ++c) {
            const float z = vertexArray[size_t(indexArray[3 * f + size_t(c)]) * kStrideFloats + 2];
            lo = std::min(lo, z);
            hi = std::max(hi, z);
        }
        zMin[f] = lo;
        // span is the tallest triangle's z extent, so a triangle whose lowest z lies more than
        // span below a plane cannot reach it.
        span = std::max(span, hi - lo);
    }
    // stable_sort keeps triangles with equal lowest z in their original order, which makes the
    // draw order repeatable.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t p, uint32_t q) { return zMin[p] < zMin[q]; });
    std::vector<uint32_t> sortedIndices;
    std::vector<float> sortedLow;
    sortedIndices.reserve(indexArray.size());
    for (uint32_t f : order) {
        sortedIndices.insert(sortedIndices.end(), indexArray.begin() + std::ptrdiff_t(3 * f),
            indexArray.begin() + std::ptrdiff_t(3 * f + 3));
        sortedLow.push_back(zMin[f]);
    }
    // The sorted order replaces the index buffer for the cut only, and it is put back below.
    glBindBuffer(GL_COPY_WRITE_BUFFER, indexBuffer);
    glBufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(sortedIndices.size() * sizeof(uint32_t)), sortedIndices.data(),
        GL_STATIC_DRAW);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);

    slicefill::Grid grid;
    for (int i = 0; i < 3; ++i) {
        grid.dims[i] = int(dims[i]);
        grid.spacing[i] = spacing[i];
        grid.origin[i] = origin[i];
    }
    slicefill::CutMesh cut;
    cut.program = programs[0]->programId();
    cut.vertexBuffer = vertexBuffer;
    cut.indexBuffer = indexBuffer;
    cut.indexCount = uint32_t(sortedIndices.size());
    cut.strideBytes = kStrideFloats * 4;
    cut.positionOffsetBytes = 0;
    // Vertices are offsets from centre, and the translation part of toWorld moves them back by
    // centre.
    cut.toWorld = Eigen::Matrix4d::Identity();
    cut.toWorld.topRightCorner<3, 1>() = Eigen::Vector3d(centre[0], centre[1], centre[2]);
    const double pad = 0.01;
    // For a plane at z, the run is every triangle whose lowest z lies in [z - pad - span, z +
    // pad]; with span 2 and z 10 that is 7.99 to 10.01. The run is found in sortedLow by binary
    // search and returned as index counts, that is, triangles × 3.
    cut.range = [&](int, double z, unsigned& first, unsigned& count) {
        const auto hi = std::upper_bound(sortedLow.begin(), sortedLow.end(), float(z + pad));
        const auto lo = std::lower_bound(sortedLow.begin(), hi, float(z - pad) - span);
        first = unsigned(lo - sortedLow.begin()) * 3;
        count = unsigned(hi - lo) * 3;
    };
    // Label value 1 is written into the mask's buffer, which FillBuffer zeroed above.
    slicefill::cutAndFill(cut, grid, 1, maskImage->GetBufferPointer());

    // The index buffer keeps the surface's own triangle order.
    glBindBuffer(GL_COPY_WRITE_BUFFER, indexBuffer);
    glBufferData(
        GL_COPY_WRITE_BUFFER, GLsizeiptr(indexArray.size() * sizeof(uint32_t)), indexArray.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
}
