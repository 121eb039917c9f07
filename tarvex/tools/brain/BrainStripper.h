#pragma once

#include "TarvexExport.h"
#include "tools/brain/SurfaceStepping.h"

#include <QList>
#include <QObject>

#include <itkImage.h>

#include <algorithm>
#include <cstdint>
#include <vector>

class QOpenGLShaderProgram;

// Turns a 16-bit head volume into a 0/1 brain mask in one call, with its own GL objects and
// programs: the intensity statistics of the volume (brainstats::compute, sampling 2, radius
// factor 1.3), an icosphere of level 5 inside the head, the surface update rule stepped by
// transform feedback (the views' rule source, linked into the stripper's own update program),
// and the evolved closed surface filled slice by slice into an image of the volume's geometry
// (the views' slice cut and row fill).
//
// The midpoint of the sphere edge A-B: out = (A + B) scaled to `length`; returns |A + B|
// (out is A + B itself when that is 0).
TARVEX_EXPORT float midpointOnSphere(const float* a, const float* b, float* out, float length);

// Every operation needs the same current GL context, from construction to destruction.
class TARVEX_EXPORT BrainStripper : public QObject
{
    Q_OBJECT
public:
    using ImageType = itk::Image<short int, 3>;

    explicit BrainStripper(QObject* parent = nullptr);
    ~BrainStripper() override;

    // Builds the cutting program [0] and the update program [1]; false when one fails (it is
    // deleted then and strip refuses to run).
    bool initShaders();
    bool shadersReady() const { return ready; }

    // Keeps the image, uploads it as the volume texture and allocates the mask image with
    // the input's information. Null is ignored.
    void setImage(const ImageType::Pointer& image);
    // Statistics, surface, evolution, rasterisation. False, with a log line and the mask
    // left as it was, when the programs did not build, there is no image, or the image gives
    // no statistics.
    bool strip();
    ImageType::Pointer getMaskImage() const { return maskImage; }

    // The steps of strip.
    bool computeIntensityParameters();
    void generateSurface(float radius, int level);
    void computeNormals();
    void evolveSurface(int steps);
    void rasterizeSurface();

    // Read-outs, for the tool and the tests.
    int getT2() const { return rule.t2; }
    int getT98() const { return rule.t98; }
    int getT() const { return rule.t; }
    int getTm() const { return rule.tm; }
    const double* getCentre() const { return centre; }
    double getRadius() const { return radius; }
    uint32_t getVertexCount() const { return vertexCount; }
    uint32_t getTriangleCount() const { return triangleCount; }
    // Six floats a vertex: position relative to the centre, normal.
    const std::vector<float>& getVertexArray() const { return vertexArray; }
    const std::vector<uint32_t>& getIndexArray() const { return indexArray; }
    const std::vector<int32_t>& getNeighbourTable() const { return neighbourTable; }
    int getStepsDone() const { return stepsDone; }
    void setIterations(int n) { iterations = n; }
    void setCentre(const double* c) { std::copy(c, c + 3, centre); }
    // Where the GLSL sources are read from: "<prefix>shaders/<name>.glsl", ":/" (the
    // resources) unless a test points it elsewhere. Takes effect at the next initShaders.
    static void setShaderSourcePrefix(const QString& prefix);
    void setAutoStop(bool on) { autoStop = on; }
    // Sets the surface directly (positions relative to the centre, three floats a vertex;
    // three indices a triangle) with computed normals and uploads it; no neighbour table.
    void setSurface(
        const double* centreWorld, const std::vector<float>& positions, const std::vector<uint32_t>& indices);

private:
    void uploadSurface();
    void deletePrograms();

    bool autoStop = true;
    int iterations = 10000;
    // The rule's defaults; the intensities are measured. Without a fixed outlier value the
    // 98th percentile takes its place.
    surfacestep::RuleParameters rule;
    bool fixedOutlierValue = false;
    int sampling = 2;
    double centre[3] = {0, 0, 0};
    double radiusFactor = 1.3;
    double radius = 0;
    ImageType::Pointer image;
    ImageType::Pointer maskImage;
    unsigned dims[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};
    double origin[3] = {0, 0, 0};
    std::vector<int32_t> neighbourTable;
    int neighbourTableWidth = 6;
    std::vector<float> vertexArray;
    std::vector<uint32_t> indexArray;
    uint32_t vertexCount = 0, indexCount = 0, triangleCount = 0;
    QList<QOpenGLShaderProgram*> programs;
    unsigned vertexBuffer = 0, indexBuffer = 0, volumeTexture = 0;
    bool textureAllocated = false;
    bool ready = false;
    int stepsDone = 0;
};
