#pragma once

#include "TarvexExport.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

class GLImageView;
class Image2DObject;
class NodeSelector;
class QAction;
class QComboBox;
class QLabel;
class QScrollArea;
class QToolBar;
class SceneObject;
class Ui_Composite2DView;

// The 2-D panel: a tool bar ("2D", an image chooser of type 7, Remove, to3D, capture,
// Annotation, Video, the zoom box) above a scroll area holding one GLImageView.
//
// The chosen Image2DObject is shown with its mask tinted red; an object without picture
// shows as "None". The Video action opens the first camera (VideoSource) and streams a frame
// every 20 ms; a frame of another size or layout than the view first re-sizes the view
// (BGR, spacing 0.01 mm), and only continuous 8-bit three-channel frames are streamed. When
// no camera opens, one log line says so, Video unchecks itself and no timer runs.
// GUI thread only.
class TARVEX_EXPORT Composite2DView : public QWidget
{
    Q_OBJECT
public:
    explicit Composite2DView(QWidget* parent = nullptr);
    ~Composite2DView() override;

    GLImageView* getView() const { return view; }
    // The chosen image; null for "None" (or after the object was deleted).
    Image2DObject* getCurrentImageObject() const;
    NodeSelector* getSelector() const { return selector; }
    QScrollArea* getScrollArea() const { return scrollArea; }
    QComboBox* getZoomBox() const { return zoomBox; }
    QToolBar* getToolBar() const { return toolBar; }
    // The tool bar's actions, from the form (Composite2DView.ui).
    QAction* actionRemove = nullptr;
    QAction* actionto3D = nullptr;
    QAction* actionCapture = nullptr;
    QAction* actionAnnotation = nullptr;
    QAction* actionVideo = nullptr;
    bool isVideoRunning() const { return videoTimer.isActive(); }

    // 0 "Auto" fills the scroll area; 1..5 size the view to 20 %..100 % of the picture.
    void setWindowResolution(int index);
    // Adds a one-slice volume of the picture's red bytes to the Scene.
    void convert3DVolume();
    // Shows `node` as the chooser does when it announces it.
    void showNode(SceneObject* node);
    void removeCurrent();
    // Asks for a file name and saves picture and mask (image2d::saveAsTiff).
    void saveCurrent();
    void switchVideo(bool on);

private slots:
    void on_videoTimer();

private:
    std::unique_ptr<Ui_Composite2DView> ui;
    QScrollArea* scrollArea = nullptr;
    GLImageView* view = nullptr;
    QToolBar* toolBar = nullptr;
    QLabel* label = nullptr;
    NodeSelector* selector = nullptr;
    QComboBox* zoomBox = nullptr;
    QPointer<SceneObject> current;
    QTimer videoTimer;
};
