#pragma once

// Non-rigid coherent point drift: the moving points move by the smooth field G W, with G the
// Gaussian kernel matrix of the (normalised) moving points of width beta and W the M x D
// coefficients; the loss carries lambda/2 tr(W^T G W). With the low-rank solve, G stands for
// Q S Q^T everywhere (the move and the loss as well as the solve): W is only the minimiser for
// the kernel it was solved with. The M step solves
//     (dP1 G + sigma2 lambda I) W = px - dP1 Y
// exactly (Householder QR of the M x M system) or, with lowRank, through the K largest
// eigenpairs G ~ Q S Q^T and the matrix-inversion lemma, which costs O(M K^2) per step and
// never forms an M x M matrix beyond G itself. G needs 8 M^2 bytes.
// With fewer than 4 moving points the eigen solver cannot run, so lowRank then uses the
// exact solve.

#include "cpd/CpdTransform.h"

namespace cpd {

// K = min(2 floor(M^(1/3)), M), with the double nearest to 1/3 (1000 gives 18, 64 gives 6).
int lowRankFor(Eigen::Index movingCount);

// The K largest eigenpairs of a symmetric matrix, largest first, by a Krylov solver (Krylov
// size 2K, tolerance 1e-10, at most 1000 restarts); when it does not converge, a dense
// decomposition's last K pairs in ascending order. Needs 1 <= K, 2K <= rows.
void largestEigenpairs(const Matrix& symmetric, int K, Vector& values, Matrix& vectors);

class Nonrigid : public Transform<NonrigidResult>
{
public:
    double lambda = 3.0; // regularisation weight
    double beta = 2.0;   // kernel width, normalised units
    bool linkedScaling = false;
    bool lowRank = true;

    Matrix kernel;             // G, M x M (filled by prepare)
    Matrix coefficients;       // W, M x D
    Matrix eigenvectors;       // Q, M x K (low rank only)
    Matrix inverseEigenvalues; // K x K diagonal of 1/lambda_k (low rank only)
    int rank = 0;              // K
    bool usesLowRank() const { return lowRankUsed; }

protected:
    void prepare(const Matrix& fixed, const Matrix& moving) override;
    void adjustLoss(Posteriors& posteriors) override;
    void maximize(const Matrix& fixed, const Matrix& moving, const Posteriors& posteriors, double sigma2) override;
    bool sharesScale() const override { return linkedScaling; }

private:
    // G W, or Q S Q^T W when the low-rank solve is in use.
    Matrix kernelTimes(const Matrix& W) const;

    bool lowRankUsed = false;
};

} // namespace cpd
