// The fuzz build links the readers and the scene items without the GL views, where the items'
// drawing is defined. Nothing is drawn while fuzzing, so empty bodies complete the vtables.
#include "scene/annotations/AnnotationObject.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Contour.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Line3D.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "scene/pointsets/PolylineObject.h"
#include "scene/widgets/WidgetObject.h"

void PointSetObject::render(GLContextWnd*, int) {}
void PolylineObject::render(GLContextWnd*, int) {}
void PointCloudObject::render(GLContextWnd*, int) {}
void MeshObject::render(GLContextWnd*, int) {}
void WidgetObject::render(GLContextWnd*, int) {}
void AnnotationObject::drawSelf(GLContextWnd*) {}
void Contour::drawSelf(GLContextWnd*) {}
void Plane::drawSelf(GLContextWnd*) {}
void Cursor3D::drawSelf(GLContextWnd*) {}
void Point3D::drawSelf(GLContextWnd*) {}
void BBX::drawSelf(GLContextWnd*) {}
void Line3D::drawSelf(GLContextWnd*) {}
