/*
 * Keeps the GPU copies of scene data that the master view owns. Point sets get two buffers each,
 * made and filled through direct-state calls. Volumes get two immutable 3-D textures after the
 * same refusal test that staging applies. A volume can adopt textures a shared-context worker made
 * earlier for the same image, and then only its gradient is left to write: uploaded from the
 * volume, or computed by gradientpass::run. Staged jobs hand their texture names to the GUI thread
 * through a promise that is fulfilled last, so addVolume and destroy wait on it before using or
 * deleting those names. createSharedTables must run before the table and box calls, which do
 * nothing while their names are 0.
 */
#include <GL/glew.h>

#include "views/gl/GpuCopies.h"

#include "log/Log.h"
#include "scene/images/VolumeImageUtil.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "views/LabelColors.h"
#include "views/ShaderProgramTable.h"
#include "views/gl/GLHelpers.h"
#include "views/gl/GradientUpload.h"
#include "views/gl/SharedContextWorker.h"
#include "views/gl/TransferFunctionRange.h"

#include <QColor>
#include <QOpenGLShaderProgram>

#include <itkCovariantVector.h>
#include <itkImage.h>
#include <vtkColorTransferFunction.h>
#include <vtkPiecewiseFunction.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstring>
#include <cstdint>

namespace {

// Twelve triangles, two per face of the box, indexing the eight corners that writeBoxCorners
// writes.
constexpr unsigned kBoxIndices[36] = {
    0, 1, 4, 1, 5, 4, 4, 5, 6, 5, 7, 6, 7, 2, 6, 7, 3, 2, 2, 3, 1, 0, 2, 1, 1, 3, 5, 3, 7, 5, 0, 4, 2, 4, 6, 2};

// A 3-D texture with the given filter, clamped at its edges, left bound to GL_TEXTURE_3D.
void bindNew3DTexture(GLuint texture, GLenum filter)
{
    glBindTexture(GL_TEXTURE_3D, texture);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GLint(filter));
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GLint(filter));
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
}

// The value texture (GL_R16I) and the gradient texture (GL_RGBA8_SNORM) of a volume of `d`
// voxels, storage only, nothing bound afterwards.
std::array<unsigned, 2> makeVolumeTextures(const unsigned* d)
{
    // Both names come from one glGenTextures call. glTexStorage3D makes the storage immutable, so
    // a volume with other dims needs new textures rather than a resize.
    std::array<unsigned, 2> tex {0, 0};
    glGenTextures(2, tex.data());
    // The integer value texture uses GL_NEAREST, because an integer texture with linear filtering
    // is incomplete in GL; the normalized gradient texture can be linearly filtered.
    bindNew3DTexture(tex[0], GL_NEAREST);
    glTexStorage3D(GL_TEXTURE_3D, 1, GL_R16I, GLsizei(d[0]), GLsizei(d[1]), GLsizei(d[2]));
    // Reports a failed allocation, such as GL_OUT_OF_MEMORY for a large volume, at this call site.
    glhelpers::logPendingError(TARVEX_GL_WHERE);
    bindNew3DTexture(tex[1], GL_LINEAR);
    glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA8_SNORM, GLsizei(d[0]), GLsizei(d[1]), GLsizei(d[2]));
    glhelpers::logPendingError(TARVEX_GL_WHERE);
    glBindTexture(GL_TEXTURE_3D, 0);
    return tex;
}

constexpr const char* kNoImage = "has no image; no textures made";

// Why a volume of `d` voxels gets no textures (to follow "volume <name> "); empty when it can
// have them.
QString texturesRefusal(const unsigned* d)
{
    // An axis of 0 voxels leaves nothing to store, so the volume is refused without querying GL.
    if (d[0] == 0 || d[1] == 0 || d[2] == 0)
        return QLatin1String(kNoImage);
    GLint max3D = 0;
    // The limit applies to each axis on its own. With a limit of 2048, a 512 x 512 x 3000 volume
    // is refused with "of 512 x 512 x 3000 voxels exceeds the largest 3-D texture (2048 a side)".
    glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max3D);
    if (GLint(d[0]) > max3D || GLint(d[1]) > max3D || GLint(d[2]) > max3D)
        return QStringLiteral("of %1 x %2 x %3 voxels exceeds the largest 3-D texture (%4 a side); it is not uploaded")
            .arg(d[0])
            .arg(d[1])
            .arg(d[2])
            .arg(max3D);
    return {};
}

} // namespace

// Textures a worker makes for voxels on their way. The worker writes `tex` and then fulfils
// `made`; the GUI thread reads `tex` only after `made` is ready.
struct GpuCopies::StagedVolume
{
    // Holding the image keeps its voxels alive for the worker, serves as the match key in
    // addVolume, and counts as the one reference pruneStaged tolerates.
    VolumeImagePointer image;
    std::array<unsigned, 3> dims {0, 0, 0};
    // Stays {0, 0} when the worker ran without a current context; readers test tex[0] for that.
    std::array<unsigned, 2> tex {0, 0};
    std::promise<void> madePromise;
    // The future is taken at construction, before the job is posted, so waiters never race its
    // creation.
    std::future<void> made = madePromise.get_future();
    // A zero-length wait polls the job without blocking the GUI thread.
    bool isMade() const { return made.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

GpuCopies::~GpuCopies() = default;

GpuCopies::GpuCopies()
{
    // The second buffer is rebuilt as an index buffer so that its bind() targets the element array
    // rather than the vertex array.
    boxBuffer[0] = QOpenGLBuffer(QOpenGLBuffer::VertexBuffer);
    boxBuffer[1] = QOpenGLBuffer(QOpenGLBuffer::IndexBuffer);
}

void GpuCopies::createSharedTables()
{
    glCreateBuffers(1, &colorTableBuffer);
    // Storage only: fillTransferFunctionTable writes its contents for each volume.
    glNamedBufferData(colorTableBuffer, tfrange::kEntries * 4 * sizeof(float), nullptr, GL_DYNAMIC_DRAW);
    glCreateBuffers(1, &labelColorTableBuffer);
    glNamedBufferData(labelColorTableBuffer, labelcolors::kCount * 4 * sizeof(float), nullptr, GL_STATIC_DRAW);
    if (void* p = glMapNamedBuffer(labelColorTableBuffer, GL_WRITE_ONLY)) {
        fillLabelColorTable(static_cast<float*>(p));
        glUnmapNamedBuffer(labelColorTableBuffer);
    }
    boxBuffer[0].create();
    boxBuffer[0].setUsagePattern(QOpenGLBuffer::StaticDraw);
    boxBuffer[0].bind();
    // 24 floats, eight corners times three coordinates, left unwritten until writeBoxCorners.
    boxBuffer[0].allocate(24 * sizeof(float));
    boxBuffer[0].release();
    boxBuffer[1].create();
    boxBuffer[1].setUsagePattern(QOpenGLBuffer::StaticDraw);
    boxBuffer[1].bind();
    // The indices are written once here and never rewritten.
    boxBuffer[1].allocate(kBoxIndices, sizeof(kBoxIndices));
    boxBuffer[1].release();
}

void GpuCopies::destroy()
{
    for (auto& entry : pointSets)
        glDeleteBuffers(2, entry.second.data());
    pointSets.clear();
    for (auto& entry : volumeCopies)
        glDeleteTextures(2, entry.second.data());
    volumeCopies.clear();
    for (auto& s : staged) {
        // The worker may still be writing s->tex; waiting first ensures the names deleted are the
        // ones it made.
        s->made.wait();
        glDeleteTextures(2, s->tex.data());
    }
    staged.clear();
    // glDeleteTextures ignores the name 0, so this does nothing when no mask was made.
    glDeleteTextures(1, &maskTex);
    maskTex = 0;
    glDeleteBuffers(1, &colorTableBuffer);
    glDeleteBuffers(1, &labelColorTableBuffer);
    colorTableBuffer = labelColorTableBuffer = 0;
    boxBuffer[0].destroy();
    boxBuffer[1].destroy();
}

// ---------------------------------------------------------------------------------------
// Point sets

void GpuCopies::addPointSet(PointSetObject* obj)
{
    // Only `obj` itself is tested for getRefObj; when it is set, its tree is not walked.
    if (!obj || obj->getRefObj())
        return;
    obj->transerseObjectTree([this](PointSetObject* o) {
        // Objects that already have buffers keep their names, so adding the same tree twice
        // changes nothing.
        if (pointSets.count(o))
            return;
        std::array<unsigned, 2> ids {0, 0};
        // Both names are created even when an array is null; such a buffer has no storage, which
        // makes updatePointSetRange write nothing to it while bufferId still returns its name.
        glCreateBuffers(2, ids.data());
        if (o->getData())
            glNamedBufferData(ids[0], o->getDataSizeInBytes(), o->getData(), GL_STATIC_DRAW);
        if (o->getIndice())
            glNamedBufferData(ids[1], o->getIndiceSizeInBytes(), o->getIndice(), GL_STATIC_DRAW);
        pointSets[o] = ids;
    });
}

void GpuCopies::removePointSet(PointSetObject* obj)
{
    auto it = pointSets.find(obj);
    if (it == pointSets.end())
        return;
    // Only this object's entry goes; members of its tree keep their buffers.
    glDeleteBuffers(2, it->second.data());
    pointSets.erase(it);
}

void GpuCopies::refillPointSet(PointSetObject* obj, int bufferBits)
{
    auto it = pointSets.find(obj);
    if (it == pointSets.end())
        return;
    // glNamedBufferData reallocates the buffer to the array's current size, so a grown array fits
    // here, whereas updatePointSetRange stays within the existing buffer size.
    if ((bufferBits & 1) && obj->getData())
        glNamedBufferData(it->second[0], obj->getDataSizeInBytes(), obj->getData(), GL_STATIC_DRAW);
    if ((bufferBits & 2) && obj->getIndice())
        glNamedBufferData(it->second[1], obj->getIndiceSizeInBytes(), obj->getIndice(), GL_STATIC_DRAW);
}

void GpuCopies::updatePointSetRange(PointSetObject* obj, int bufferBits, unsigned start, unsigned byteSize)
{
    auto it = pointSets.find(obj);
    if (it == pointSets.end())
        return;
    auto copyRange = [&](unsigned bufferId, const void* array, unsigned arrayBytes) {
        if (!array || start >= arrayBytes)
            return;
        GLint64 bufferBytes = 0;
        // The buffer can be smaller than the array when the array grew without a refill. Example:
        // array 1000 bytes, buffer 800, start 600, byteSize 0 gives n = 400, which is clamped to
        // min(400, 400, 200) = 200, so bytes 600 to 799 are written.
        glGetNamedBufferParameteri64v(bufferId, GL_BUFFER_SIZE, &bufferBytes);
        if (GLint64(start) >= bufferBytes)
            return;
        GLint64 n = byteSize == 0 ? GLint64(arrayBytes - start) : GLint64(byteSize);
        n = std::min({n, GLint64(arrayBytes - start), bufferBytes - GLint64(start)});
        if (n <= 0)
            return;
        // Mapping only the range with the write bit leaves the bytes outside it as they were.
        void* p = glMapNamedBufferRange(bufferId, start, n, GL_MAP_WRITE_BIT);
        if (!p)
            return;
        std::memcpy(p, static_cast<const char*>(array) + start, size_t(n));
        glUnmapNamedBuffer(bufferId);
    };
    if (bufferBits & 1)
        copyRange(it->second[0], obj->getData(), obj->getDataSizeInBytes());
    if (bufferBits & 2)
        copyRange(it->second[1], obj->getIndice(), obj->getIndiceSizeInBytes());
}

unsigned GpuCopies::bufferId(PointSetObject* obj, int index) const
{
    auto it = pointSets.find(obj);
    if (it == pointSets.end() || index < 0 || index > 1)
        return 0;
    return it->second[size_t(index)];
}

// ---------------------------------------------------------------------------------------
// Volumes

void GpuCopies::addVolume(VolumeObject* v, const ShaderProgramTable& programs)
{
    if (!v)
        return;
    const unsigned* d = v->getDims();
    const VolumeImagePointer& image = v->getImage();
    // A null image takes the kNoImage refusal without any GL query.
    const QString refusal = image ? texturesRefusal(d) : QLatin1String(kNoImage);
    if (!refusal.isEmpty()) {
        LOG << QStringLiteral("volume %1 %2").arg(QString::fromUtf8(v->getName()), refusal);
        return;
    }
    std::array<unsigned, 2> tex {0, 0};
    // A staged entry is adopted only when both its image pointer and its dims match this volume.
    auto early = std::find_if(staged.begin(), staged.end(), [&](const auto& s) {
        return s->image == image && s->dims == std::array<unsigned, 3> {d[0], d[1], d[2]};
    });
    if (early != staged.end()) {
        (*early)->made.wait();
        tex = (*early)->tex;
        staged.erase(early);
    }
    // True when nothing was staged or the worker had no context. Both textures are then made and
    // filled here, on the calling thread.
    if (tex[0] == 0) {
        tex = makeVolumeTextures(d);
        // Rows of GL_SHORT are 2 x width bytes: a width of 511 gives 1022-byte rows, which the
        // default alignment of 4 would read as padded to 1024.
        glhelpers::TightUnpackRows rows;
        glTextureSubImage3D(tex[0], 0, 0, 0, 0, GLsizei(d[0]), GLsizei(d[1]), GLsizei(d[2]), GL_RED_INTEGER, GL_SHORT,
            image->GetBufferPointer());
    }
    const VolumeGradientPointer& grad = v->getGrad();
    if (grad) {
        static_assert(sizeof(VolumeGradientType::PixelType) == 3 * sizeof(float), "three packed floats a voxel");
        // uploadUnitGradient is given no texture name, so the gradient texture is bound around the
        // call and unbound afterwards.
        glBindTexture(GL_TEXTURE_3D, tex[1]);
        gradientupload::uploadUnitGradient(reinterpret_cast<const float*>(grad->GetBufferPointer()), d);
        glBindTexture(GL_TEXTURE_3D, 0);
    } else {
        // The pass counts as usable only when the program exists and is linked; otherwise run()
        // logs and leaves the gradients zero.
        const QOpenGLShaderProgram* program = programs.program(shaderprograms::kVolumeGradient);
        gradientpass::run(programs.programId(shaderprograms::kVolumeGradient), program && program->isLinked(),
            tex.data(), d, v->getSpacing());
    }
    volumeCopies[v] = tex;
}

void GpuCopies::stageVolume(const VolumeImagePointer& image, glview::SharedContextWorker& worker)
{
    // Staging happens only for a valid image and worker, and only when volimg::isLinear holds for
    // the image.
    if (!image || !worker.valid() || !volimg::isLinear(image))
        return;
    // Each image is staged at most once.
    for (const auto& s : staged)
        if (s->image == image)
            return;
    const auto size = image->GetLargestPossibleRegion().GetSize();
    // The region size can exceed 32 bits, but dims are unsigned; such an image is not staged.
    if (size[0] > UINT32_MAX || size[1] > UINT32_MAX || size[2] > UINT32_MAX)
        return;
    auto s = std::make_unique<StagedVolume>();
    s->dims = {unsigned(size[0]), unsigned(size[1]), unsigned(size[2])};
    // This is the same refusal addVolume applies, checked here on the calling thread's context, so
    // nothing is staged that addVolume would refuse; `s` is freed on return.
    if (!texturesRefusal(s->dims.data()).isEmpty())
        return;
    s->image = image;
    // The lambda captures a raw pointer, which stays valid because destroy and addVolume wait on
    // `made`, and pruneStaged erases an entry only once it is made.
    StagedVolume* job = s.get(); // lives until `made` is ready: nothing erases it before
    staged.push_back(std::move(s));
    worker.post([job](bool contextCurrent) {
        // Without a current context nothing is made and tex stays 0, but the promise is still
        // fulfilled so that waiters never block for ever.
        if (contextCurrent) {
            const unsigned* d = job->dims.data();
            job->tex = makeVolumeTextures(d);
            glhelpers::TightUnpackRows rows;
            glTextureSubImage3D(job->tex[0], 0, 0, 0, 0, GLsizei(d[0]), GLsizei(d[1]), GLsizei(d[2]), GL_RED_INTEGER,
                GL_SHORT, job->image->GetBufferPointer());
            // Finishing in the worker's context completes the storage and the copy before the GUI
            // context reads these shared textures.
            glFinish();
        }
        // Fulfilled last, after tex is written, so any thread that sees `made` ready also sees the
        // names.
        job->madePromise.set_value();
    });
}

const unsigned* GpuCopies::stagedTextures(const VolumeImageType* image) const
{
    for (const auto& s : staged)
        if (s->image.GetPointer() == image && s->isMade() && s->tex[0] != 0)
            return s->tex.data();
    return nullptr;
}

void GpuCopies::pruneStaged()
{
    for (auto it = staged.begin(); it != staged.end();) {
        // Our reference is the only one left: the load that read these voxels let them go.
        if ((*it)->isMade() && (*it)->image->GetReferenceCount() <= 1) {
            glDeleteTextures(2, (*it)->tex.data());
            it = staged.erase(it);
        } else {
            ++it;
        }
    }
}

void GpuCopies::removeVolume(VolumeObject* v)
{
    auto it = volumeCopies.find(v);
    if (it == volumeCopies.end())
        return;
    glDeleteTextures(2, it->second.data());
    volumeCopies.erase(it);
}

const unsigned* GpuCopies::volumeTextures(VolumeObject* v) const
{
    auto it = volumeCopies.find(v);
    return it == volumeCopies.end() ? nullptr : it->second.data();
}

// ---------------------------------------------------------------------------------------
// Mask

void GpuCopies::uploadMask(const unsigned* dims, const short* labels)
{
    // The texture is made once with the first dims it is given. Its storage is immutable, so later
    // calls must pass the same dims.
    if (!maskTex) {
        glGenTextures(1, &maskTex);
        glBindTexture(GL_TEXTURE_3D, maskTex);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_BORDER);
        const GLint border[4] = {0, 0, 0, 0};
        // Integer textures need the integer border call. With a border of 0, reads outside the
        // volume return label 0.
        glTexParameterIiv(GL_TEXTURE_3D, GL_TEXTURE_BORDER_COLOR, border);
        glTexStorage3D(GL_TEXTURE_3D, 1, GL_R16I, GLsizei(dims[0]), GLsizei(dims[1]), GLsizei(dims[2]));
        glhelpers::logPendingError(TARVEX_GL_WHERE);
    } else {
        glBindTexture(GL_TEXTURE_3D, maskTex);
    }
    // With null labels the storage is made but nothing is written to it.
    if (labels)
        glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, GLsizei(dims[0]), GLsizei(dims[1]), GLsizei(dims[2]), GL_RED_INTEGER,
            GL_SHORT, labels);
    glBindTexture(GL_TEXTURE_3D, 0);
}

bool GpuCopies::updateMaskRegion(
    unsigned i, unsigned j, unsigned k, unsigned width, unsigned height, unsigned depth, const short* labels)
{
    if (!maskTex || !labels)
        return false;
    glBindTexture(GL_TEXTURE_3D, maskTex);
    // The box must lie inside the texture's storage; GL writes nothing for a box that reaches
    // outside it.
    glTexSubImage3D(GL_TEXTURE_3D, 0, GLint(i), GLint(j), GLint(k), GLsizei(width), GLsizei(height), GLsizei(depth),
        GL_RED_INTEGER, GL_SHORT, labels);
    glBindTexture(GL_TEXTURE_3D, 0);
    return true;
}

void GpuCopies::dropMask()
{
    glDeleteTextures(1, &maskTex);
    maskTex = 0;
}

// ---------------------------------------------------------------------------------------
// Tables

void GpuCopies::fillTransferFunctionTable(VolumeObject* v)
{
    if (!v || !colorTableBuffer || !v->getCtf() || !v->getOtf())
        return;
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, colorTableBuffer);
    auto* p = static_cast<float*>(glMapNamedBuffer(colorTableBuffer, GL_WRITE_ONLY));
    if (p) {
        // Entry i holds the colour and opacity at kLowestHU + i, one entry per integer step: entry
        // 10 is kLowestHU + 10, with RGB from the colour function and alpha from the opacity
        // function.
        for (int i = 0; i < tfrange::kEntries; ++i) {
            double rgb[3];
            const double x = tfrange::kLowestHU + i;
            v->getCtf()->GetColor(x, rgb);
            p[4 * i] = float(rgb[0]);
            p[4 * i + 1] = float(rgb[1]);
            p[4 * i + 2] = float(rgb[2]);
            p[4 * i + 3] = float(v->getOtf()->GetValue(x));
        }
        glUnmapNamedBuffer(colorTableBuffer);
    }
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
}

void GpuCopies::writeBoxCorners(VolumeObject* v)
{
    if (!v || !boxBuffer[0].isCreated())
        return;
    // getBBX gives eight corners times three doubles; they are narrowed to floats to match the
    // 24-float buffer.
    const double* c = v->getBBX();
    float corners[24];
    for (int i = 0; i < 24; ++i)
        corners[i] = float(c[i]);
    boxBuffer[0].bind();
    boxBuffer[0].write(0, corners, sizeof(corners));
    boxBuffer[0].release();
}

bool GpuCopies::readLabelColor(int entry, float* rgb) const
{
    if (!labelColorTableBuffer || entry < 0 || entry >= labelcolors::kCount)
        return false;
    // Each entry is 16 bytes and only the first 12 are mapped, so alpha is skipped: entry 5 reads
    // bytes 80 to 91.
    const void* p = glMapNamedBufferRange(
        labelColorTableBuffer, GLintptr(entry) * 4 * sizeof(float), 3 * sizeof(float), GL_MAP_READ_BIT);
    if (!p)
        return false;
    std::memcpy(rgb, p, 3 * sizeof(float));
    glUnmapNamedBuffer(labelColorTableBuffer);
    return true;
}

void GpuCopies::fillLabelColorTable(float* table)
{
    for (int vi = 0; vi < 10; ++vi)
        for (int si = 0; si < 10; ++si)
            for (int hi = 0; hi < 12; ++hi) {
                // The loops write 10 x 10 x 12 = 1200 entries. Hue steps by 30 degrees and
                // saturation and value drop by 25 from 255 to 30. Entry 13 is (0 x 10 + 1) x 12 +
                // 1, which gives hue 30, saturation 230 and value 255. Alpha is always 0.
                const QColor c = QColor::fromHsv(hi * 30, 255 - si * 25, 255 - vi * 25, 255);
                float* e = table + ((vi * 10 + si) * 12 + hi) * 4;
                e[0] = float(c.redF());
                e[1] = float(c.greenF());
                e[2] = float(c.blueF());
                e[3] = 0.0f;
            }
}

// ---------------------------------------------------------------------------------------
// Gradient pass

namespace gradientpass {

std::array<unsigned, 3> workGroups(const std::array<int, 3>& localSize, const unsigned* dims)
{
    std::array<unsigned, 3> groups {0, 0, 0};
    for (size_t a = 0; a < 3; ++a) {
        // Each group loads localSize voxels per axis but writes only the inner localSize - 2, and
        // the border voxels are left out. With localSize 8 and 130 voxels, inner is 6, so (128 +
        // 5) / 6 = 22 groups cover the 128 inner voxels.
        const unsigned inner = unsigned(std::max(1, localSize[a] - 2));
        groups[a] = dims[a] < 3 ? 0u : (dims[a] - 2 + inner - 1) / inner;
    }
    return groups;
}

void run(unsigned program, bool usable, const unsigned* textures, const unsigned* d, const double* sp)
{
    if (!textures || !d || !sp)
        return;
    // Border voxels (and whole thin volumes) are never written by the pass: they read as
    // "no gradient" instead of whatever the fresh storage held.
    const float zero[4] = {0, 0, 0, 0};
    glClearTexImage(textures[1], 0, GL_RGBA, GL_FLOAT, zero);
    // Thin volumes return here, after the clear, so their gradients read zero.
    if (d[2] <= 2 || d[1] < 3 || d[0] < 3)
        return;
    if (!usable) {
        LOG << "volume gradients: program 9 is not available; gradients stay zero";
        return;
    }
    GLint localSize[3] = {0, 0, 0};
    // The group count follows the size the linked program declares, not a fixed number.
    glGetProgramiv(program, GL_COMPUTE_WORK_GROUP_SIZE, localSize);
    const std::array<unsigned, 3> groups = workGroups({localSize[0], localSize[1], localSize[2]}, d);
    // Layered: the program addresses the whole 3-D image; a non-layered binding of a 3-D
    // texture exposes a single slice only and the pass would read and write nothing.
    glBindImageTexture(0, textures[0], 0, GL_TRUE, 0, GL_READ_ONLY, GL_R16I);
    glBindImageTexture(1, textures[1], 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA8_SNORM);
    glUseProgram(program);
    // The program reads spacing, as floats, at uniform location 0 and dims at location 1.
    glUniform3f(0, float(sp[0]), float(sp[1]), float(sp[2]));
    glUniform3ui(1, d[0], d[1], d[2]);
    glDispatchCompute(groups[0], groups[1], groups[2]);
    // Later shader image accesses see the gradients written by this dispatch.
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    glUseProgram(0);
    // Both image units are unbound, so the textures do not stay attached for later programs.
    glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R16I);
    glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8_SNORM);
}

} // namespace gradientpass
