#pragma once

#include "TarvexExport.h"
#include "shell/modules/ModuleWidget.h"

#include <Eigen/Core>

class AnnotationObject;
class PointSetObject;
class QComboBox;
class QPushButton;
class SceneObject;
class VolumeObject;

// A rigid point-set registration panel on ITK's point-set framework (Euler transform,
// Euclidean point metric, Levenberg–Marquardt). Nothing in the workstation creates it; it is a
// library module for whoever wants one.
//
// Lists: "Fixed:" and "Moving:" hold the same scene objects in the same order (point sets,
// volumes and annotations; the 3-D cursor never), item text the object's name as the log shows
// it (tarvex::log::plainLine: a newline or other control character is a visible escape), item
// data the object's address. They are filled from the Scene at construction and follow its add and
// delete events and every listed object's renames.
//
// modelRegApply ("Register"): registers the moving point set's vertices onto the fixed
// one's, both in their own model coordinates; the result T maps moving model coordinates to
// fixed model coordinates, and the moving object's world pose becomes M_fixed·T (through its
// transform node when it has one), so its points land on the fixed object's in the world.
// Progress goes to standard output ("Value = [...]", "Position = [...]" per iteration); the
// start and the optimiser's stop condition go to the log. It refuses, with a log line and no
// change of pose, an empty fixed set and fewer than 6 moving points (the optimiser needs as
// many residuals as parameters); an ITK exception is logged and leaves the pose as it was.
// Volumes and other non-point-set selections do nothing. GUI thread, synchronous.
class TARVEX_EXPORT RegistrationModule : public ModuleWidget
{
    Q_OBJECT
public:
    explicit RegistrationModule(QWidget* parent = nullptr);
    ~RegistrationModule() override;

    QComboBox* fixedList() const { return fixedBox; }
    QComboBox* movingList() const { return movingBox; }

    // The rigid motion T (moving model -> fixed model) that ITK finds for the two vertex sets;
    // false, with `why` set, when the input is refused or ITK throws.
    static bool registerPointSets(PointSetObject* fixed, PointSetObject* moving, Eigen::Matrix4d& T, QString& why);

public slots:
    void addPolyDataObject(PointSetObject* obj);
    void removePolyDataObject(PointSetObject* obj);
    void addVolume(VolumeObject* obj);
    void removeVolume(VolumeObject* obj);
    void addAnnotation(AnnotationObject* obj);
    void removeAnnotation(AnnotationObject* obj);
    void objectModified();
    void modelRegApply();

private:
    void addItem(SceneObject* obj);
    void removeItem(SceneObject* obj);
    SceneObject* currentObject(QComboBox* box) const;

    QComboBox* fixedBox = nullptr;
    QComboBox* movingBox = nullptr;
    QPushButton* registerButton = nullptr;
};
