#pragma once

#include <string>

// Vertex positions as a point set stores them: `count` vertices of `stride` floats, the
// position in the first three.
struct ItkVertices
{
    const float* data;
    unsigned count;
    int stride;
};

// Rigid registration of `moving` onto `fixed` with ITK: Euler transform from the identity,
// Euclidean point metric (nearest fixed point of every moving point, no distance map),
// Levenberg–Marquardt with scales (1, 1, 1, 0.01, 0.01, 0.01), at most 100 iterations, value and
// gradient tolerance 1e-4, epsilon 1e-5. Prints every iteration to standard output and logs the
// start and the stop condition. On success writes the 4x4 motion (moving -> fixed coordinates)
// row by row into rowMajor[16]; on an ITK exception returns false with its words
// (libraryMessage: without the library's head).
bool itkRigidPointSetRegistration(
    const ItkVertices& fixed, const ItkVertices& moving, double* rowMajor, std::string& error);
