#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

#include <QOpenGLBuffer>

#include <array>
#include <map>
#include <memory>
#include <vector>

namespace glview {
class SharedContextWorker;
}
class PointSetObject;
class ShaderProgramTable;
class VolumeObject;

// The GPU copies of scene data that the master view owns and its ref views look up: two
// buffers per point set (vertices, indices), two 3-D textures per volume (values as GL_R16I,
// gradients as GL_RGBA8_SNORM), the mask texture of the current mask, the transfer-function
// table (tfrange::kEntries RGBA floats), the label colour table (labelcolors::kCount RGBA
// floats) and the box buffers (8 corners, 36 indices).
//
// Every member that touches GL needs the owning view's context current and GLEW loaded; the
// caller makes it current (the view's ContextGuard). The destructor deletes no GL object:
// destroy() does, while the context is still alive.
class TARVEX_EXPORT GpuCopies
{
public:
    using VolumeTextures = std::map<VolumeObject*, std::array<unsigned, 2>>;
    using PointSetBuffers = std::map<PointSetObject*, std::array<unsigned, 2>>;

    GpuCopies();
    ~GpuCopies();
    GpuCopies(const GpuCopies&) = delete;
    GpuCopies& operator=(const GpuCopies&) = delete;

    // The tables and the box buffers, made once by the master.
    void createSharedTables();
    // Deletes every GL object held; all names read 0 afterwards.
    void destroy();

    // ---- point sets ----
    // Buffers for `obj` and every object of its tree that has none, filled from getData()
    // and getIndice(). Objects that refer to another object's data (getRefObj) get none.
    void addPointSet(PointSetObject* obj);
    // Deletes the buffers of `obj` alone (not of its tree); nothing when it has none.
    void removePointSet(PointSetObject* obj);
    bool hasPointSet(PointSetObject* obj) const { return pointSets.count(obj) != 0; }
    // Rewrites whole buffers from the object's arrays: bit 1 vertices, bit 2 indices.
    void refillPointSet(PointSetObject* obj, int bufferBits);
    // Rewrites bytes [start, start + byteSize) (byteSize 0: to the end) of the buffers named by
    // `bufferBits`, clamped to both the array and the buffer; a start past either writes nothing.
    void updatePointSetRange(PointSetObject* obj, int bufferBits, unsigned start, unsigned byteSize);
    // Buffer `index` (0 vertices, 1 indices) of `obj`; 0 when it has none.
    unsigned bufferId(PointSetObject* obj, int index) const;
    const PointSetBuffers& pointSetBuffers() const { return pointSets; }

    // ---- volumes ----
    // Makes and fills the two textures of `v`. Gradients come from the volume when it has
    // them, otherwise from the gradient program of `programs`. A volume without image or
    // deeper than GL_MAX_3D_TEXTURE_SIZE is refused with a log line and gets no textures.
    void addVolume(VolumeObject* v, const ShaderProgramTable& programs);
    void removeVolume(VolumeObject* v);
    // (volume texture, gradient texture) of `v`; null when it has none.
    const unsigned* volumeTextures(VolumeObject* v) const;
    const VolumeTextures& volumes() const { return volumeCopies; }

    // ---- volumes on their way (Scene::announceVolumeVoxels) ----
    // Has `worker` make the two textures for voxels whose volume a loader still works on (its
    // CPU gradient) and copy the values into the first. Drivers that keep textures in main
    // memory write new storage whole when it is made, which for a CT costs as much as the
    // copies: it now happens beside the gradient and off the GUI thread. addVolume of the
    // volume holding this very image takes the textures over (waiting for the worker if it is
    // not done) and has only the gradient left to write. Nothing for an image already staged,
    // one addVolume would refuse, or a worker that is not valid.
    void stageVolume(const VolumeImagePointer& image, glview::SharedContextWorker& worker);
    // Deletes the staged textures of images nobody else holds any more: their load was stopped
    // or refused, and the volume will never come. Staging still under way is left for later.
    void pruneStaged();
    bool hasStaged() const { return !staged.empty(); }
    // (volume texture, gradient texture) staged for `image`; null when none are.
    const unsigned* stagedTextures(const VolumeImageType* image) const;

    // ---- mask of the current volume ----
    // Makes the mask texture (dims voxels, GL_R16I, border 0) when there is none and writes
    // the whole label image into it; null `labels` only makes it.
    void uploadMask(const unsigned* dims, const short* labels);
    // Writes a box of labels at voxel (i, j, k); false (and nothing written) without texture.
    bool updateMaskRegion(
        unsigned i, unsigned j, unsigned k, unsigned width, unsigned height, unsigned depth, const short* labels);
    void dropMask();
    unsigned maskTexture() const { return maskTex; }

    // ---- tables ----
    // The transfer-function table from the volume's colour and opacity functions; nothing
    // when the volume lacks either or the table was not made.
    void fillTransferFunctionTable(VolumeObject* v);
    // The eight corners of the volume's box (getBBX, 24 values) into the vertex box buffer.
    void writeBoxCorners(VolumeObject* v);
    QOpenGLBuffer* boxBuffers() { return boxBuffer; }
    unsigned colorTable() const { return colorTableBuffer; }
    unsigned labelColorTable() const { return labelColorTableBuffer; }
    // Red, green and blue of table entry `entry`; false (and nothing written) without table.
    bool readLabelColor(int entry, float* rgb) const;
    // The labelcolors::kCount entries x 4 floats of the label colour table (Qt HSV wheel).
    static void fillLabelColorTable(float* table);

private:
    struct StagedVolume;

    std::vector<std::unique_ptr<StagedVolume>> staged;
    VolumeTextures volumeCopies;
    PointSetBuffers pointSets;
    QOpenGLBuffer boxBuffer[2];
    unsigned maskTex = 0;
    unsigned colorTableBuffer = 0;
    unsigned labelColorTableBuffer = 0;
};

namespace gradientpass {

// Work groups covering a volume of `dims` voxels for a gradient program whose declared
// work-group size is `localSize`: each group computes its inner (localSize - 2) voxels per
// axis. Needs dims of at least 3 on every axis.
TARVEX_EXPORT std::array<unsigned, 3> workGroups(const std::array<int, 3>& localSize, const unsigned* dims);

// Runs the gradient program (by GL name) over the volume texture textures[0] into the
// gradient texture textures[1]. The gradient texture is zeroed first so that the border
// voxels the pass does not reach read as "no gradient"; volumes thinner than 3 voxels on
// any axis stay zero. A program that is not usable is logged and leaves gradients zero.
void run(unsigned program, bool usable, const unsigned* textures, const unsigned* dims, const double* spacing);

} // namespace gradientpass
