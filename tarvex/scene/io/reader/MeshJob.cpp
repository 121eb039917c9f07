// The mesh job: an STL or legacy VTK file's mesh, read by the mesh library and sent whole.

#include "log/Log.h"
#include "scene/io/mesh/MeshFileIO.h"
#include "scene/io/reader/ProgramJobs.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/pointsets/MeshObject.h"

#include <QByteArray>
#include <QFile>

#include <cstdint>

namespace readerprogram {

using namespace readerio;

namespace {

    // Fills the header from the mesh's counts and packs the vertex floats and then the triangle
    // indices into one shared block. A mesh whose vertex stride is not kMeshFloatsPerVertex, or
    // whose index count is not three per triangle, is logged and refused, because the copies below
    // size both parts from the header alone.
    bool sendMesh(Answers& answers, const MeshObject& mesh)
    {
        MeshHeader h;
        h.vertices = mesh.getNumOfPoints();
        h.triangles = mesh.getNumOfPrimitives();
        h.scalarColour = mesh.getScalarColor();
        h.smoothShading = mesh.getSmoothShading();
        if (mesh.getStride() != int(kMeshFloatsPerVertex) || mesh.getNumOfIndice() != 3 * h.triangles) {
            LOG << "The reader program built a mesh of another layout than it hands over";
            return false;
        }
        const size_t vertexBytes = size_t(h.vertices) * kMeshFloatsPerVertex * sizeof(float);
        // Indices begin right after the vertices: with 100 vertices they start at 100 ×
        // kMeshFloatsPerVertex × 4 bytes.
        return sendWithBlock(answers, MessageType::Mesh, encodeMeshHeader(h), meshBytes(h), [&](unsigned char* to) {
            SharedBlock::copyInto(to, mesh.getData(), vertexBytes);
            SharedBlock::copyInto(to + vertexBytes, mesh.getIndice(), size_t(h.triangles) * 3 * sizeof(uint32_t));
            return true;
        });
    }

} // namespace

Done runMeshJob(const Job& job, Answers& answers, LoadMonitor& monitor)
{
    // The workstation learns the file, and its size when large, before the read starts.
    announce(answers, {{job.mesh.path}, {}});
    // Any format value other than STL is read as legacy VTK.
    const auto format =
        job.mesh.format == uint32_t(MeshFileFormat::STL) ? MeshFileFormat::STL : MeshFileFormat::LegacyVTK;
    auto mesh = readerjobs::readMeshFileHere(
        QFile::decodeName(QByteArray::fromStdString(job.mesh.path)), format, &monitor, job.mesh.scale);
    Done done;
    // A failed read leaves the mesh null, so nothing is sent and the count stays 0.
    done.ok = mesh && sendMesh(answers, *mesh);
    done.count = done.ok ? 1 : 0;
    return done;
}

} // namespace readerprogram
