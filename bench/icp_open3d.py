# Times Open3D's point-to-point ICP on the benchmark's files, under the benchmark's rules: no
# correspondence cut-off, no scale, a fixed number of iterations with the convergence tests
# off, the target's kd-tree built inside each timed call. Run with OMP_NUM_THREADS=1.
# Arguments: fixed.xyz moving.xyz iterations repeats. Prints the seconds of each repeat on one
# line, then the final 4x4 transformation row by row.
import sys
import time

import numpy as np
import open3d as o3d

fixed_path, moving_path, iterations, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
target = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.loadtxt(fixed_path)))
source = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.loadtxt(moving_path)))
estimation = o3d.pipelines.registration.TransformationEstimationPointToPoint(False)
criteria = o3d.pipelines.registration.ICPConvergenceCriteria(
    relative_fitness=-1.0, relative_rmse=-1.0, max_iteration=iterations)
seconds = []
result = None
for _ in range(repeats):
    start = time.perf_counter()
    result = o3d.pipelines.registration.registration_icp(source, target, 1e9, np.identity(4), estimation, criteria)
    seconds.append(time.perf_counter() - start)
print(" ".join(repr(t) for t in seconds))
for row in np.asarray(result.transformation):
    print(" ".join(repr(float(v)) for v in row))
