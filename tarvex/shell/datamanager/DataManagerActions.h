#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

#include <QString>

#include <functional>

class AxisFrameObject;
class BBX;
class Cursor3D;
class GLContextWnd;
class MeshObject;
class MultiBodyObject;
class Plane;
class Point3D;
class PointCloudObject;
class PointSetObject;
class Scene;
class SceneObject;
class VolumeMask;
class VolumeObject;

// What the Data Manager's menu entries do once their questions are answered
// (DataManagerQuestions.h): plain functions on the GUI thread that take the answers, so that
// they run without dialogs. Null objects do nothing. Failures are reported as one log line
// and leave the objects as they were; nothing here throws.

// Sets the name (UTF-8) of `object`. Nothing for an empty name, and nothing for a body of a
// point set (a point set with a reference object), whose name is its key in its owner's body
// table. Returns whether the name was set (which emits modified).
TARVEX_EXPORT bool renameObject(SceneObject* object, const QString& name);

// "Save Matrix": writes the object's model matrix (model to world, mm) to `path` in the
// matrix text form of MatrixFile.h. False after one log line when the file cannot be written.
TARVEX_EXPORT bool saveObjectMatrix(PointSetObject* object, const QString& path);

// "Load Matrix": reads `path` by the rules of MatrixFile.h. 16 numbers set the pose from
// the matrix (PointSetObject::setMatrix), a pose sets the normalised quaternion and the
// position (setFixedFrame); either emits poseChanged. A refused file changes nothing and
// gives one log line naming the file and the reason. Returns whether the pose was set.
TARVEX_EXPORT bool loadObjectMatrix(PointSetObject* object, const QString& path);

// "Mirror-Red", "Mirror-Green", "Mirror-Blue": a mirrored copy of the object across the 3-D
// cursor's plane 0, 1 or 2 (through the cursor's position, with that plane's normal), added to
// the scene with resetCamera true. Returns the copy, or null when there is none (no points, a
// kind that cannot be copied such as a robot or a widget, a plane index outside 0..2).
TARVEX_EXPORT PointSetObject* mirrorAcrossCursorPlane(Scene& scene, PointSetObject* object, int plane);

// "Point Size": the cloud's sphere radius (mm) when `radius` is positive and finite;
// otherwise nothing. Returns whether it was applied.
TARVEX_EXPORT bool setPointRadius(PointCloudObject* cloud, double radius);

// "scale": the frame's size times `factor` when the factor is positive; otherwise nothing.
TARVEX_EXPORT bool scaleAxisFrame(AxisFrameObject* frame, double factor);

// "Extract Points": a new point cloud (no parent) holding the mesh's points, added to the
// scene with resetCamera true. Returns the cloud, now owned by the scene.
TARVEX_EXPORT PointCloudObject* extractPoints(Scene& scene, MeshObject* mesh);

// "points", "frame", "surface": representation index 0, 1 or 2; other values do nothing.
TARVEX_EXPORT void setMeshRepresentation(MeshObject* mesh, int index);
// The index (0 points, 1 wireframe, 2 surface) of the mesh's representation; -1 for none.
TARVEX_EXPORT int meshRepresentationIndex(const MeshObject* mesh);

// "Load Robot": reads the robot JSON model at `path` (handed on in the local 8-bit encoding)
// into the robot. A file the reader refuses, or an exception out of it, keeps the previous
// model; the exception is logged. Returns whether the model was read.
TARVEX_EXPORT bool loadRobotModel(MultiBodyObject* robot, const QString& path);

// "Combine Masks": with at least two masks, their union (earlier masks win) becomes the only
// mask of the volume, named "<volume name>-mask": the old masks are removed (maskDelete for
// each), then the new one is added (maskAdd). Fewer masks change nothing. A failure while
// combining (memory) is logged and keeps the old masks. Returns the new mask.
TARVEX_EXPORT VolumeMask* combineVolumeMasks(VolumeObject* volume);

// The image of one label of a mask for splitMask: the mask's voxels equal to the label, 0
// elsewhere, with the mask's geometry. May throw (std::bad_alloc, the image library's
// exceptions) when memory runs out.
using LabelImageSource = std::function<VolumeImagePointer(short label)>;

// "Split Mask": for each label of a bound mask in ascending order a new mask named
// "<mask name>-Label-<label>" with that label as its current label and the label's voxels is
// added to the mask's volume; then the split mask is removed. Each label image is made just
// before its mask is added (by `labelImage`, by default the mask's own getLabelImage), so at
// most one image more than the result is held at a time.
// A mask without labels, or without a volume, changes nothing. When making or adding a label
// mask fails (a full-size image per label can exhaust memory), the label masks already added
// are removed again, the split mask is kept, and one log line tells. Returns whether the mask
// was split.
TARVEX_EXPORT bool splitMask(VolumeMask* mask, const LabelImageSource& labelImage = {});

// "save" of a point: appends the point's text (one line "x y z") to the file at `path`,
// creating it when missing and never truncating it. The file is replaced by a whole copy with
// the new line (written beside it first), so a failed write leaves it byte for byte as it
// was. False after one log line when the file cannot be read or written.
TARVEX_EXPORT bool appendFiducial(Point3D* point, const QString& path);
// The fiducial file of the "save" entry, in the working directory.
TARVEX_EXPORT QString fiducialFileName();

// "set ROI": binds the box to the volume as its region of interest; nothing without both.
TARVEX_EXPORT void bindRegionOfInterest(VolumeObject* volume, BBX* box);

// "View" of a cursor plane: the view looks perpendicularly at the plane, fitted, and is
// repainted. Nothing without a view or plane.
TARVEX_EXPORT void viewPlane(GLContextWnd* view, Plane* plane);

// "Reset" of the 3-D cursor: its planes go back to the volume's axes (`volume` may be null).
TARVEX_EXPORT void resetCursor(Cursor3D* cursor, VolumeObject* volume);
