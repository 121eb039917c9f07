/*
 * Builds the 2-D panel's tool bar and scroll area around one GLImageView and carries out its
 * actions. The chooser's announcement reaches showNode, which sizes the view from the
 * Image2DObject's ITK image and uploads its RGB bytes with or without its mask. current is a
 * QPointer, so each action rereads it and finds null once the object is deleted. Video starts a 20
 * ms timer; each tick reads one camera frame and uploads it once the view's layout matches it.
 */
#include "views/image2d/Composite2DView.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/Image2DObject.h"
#include "scene/ui/LastDirectory.h"
#include "scene/images/VolumeObject.h"
#include "views/editors/NodeSelector.h"
#include "views/image2d/GLImageView.h"
#include "views/image2d/Image2DFiles.h"
#include "views/image2d/VideoSource.h"
#include "ui_Composite2DView.h"

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QScrollArea>
#include <QToolBar>
#include <QVBoxLayout>

#include <itkImage.h>
#include <itkRGBPixel.h>

#include <opencv2/core.hpp>

namespace {

// A picture the view can show: RGB bytes present.
bool hasPicture(const Image2DObject* image)
{
    // True only when the object, its ITK image and that image's buffer all exist; each action
    // checks this before it reads pixels.
    return image && image->getImage() && image->getImage()->GetBufferPointer();
}

} // namespace

Composite2DView::Composite2DView(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui_Composite2DView>())
{
    ui->setupUi(this);
    actionRemove = ui->actionRemove;
    actionto3D = ui->actionto3D;
    actionCapture = ui->actionCapture;
    actionAnnotation = ui->actionAnnotation;
    actionVideo = ui->actionVideo;

    scrollArea = new QScrollArea(this);
    scrollArea->setAlignment(Qt::AlignCenter);
    scrollArea->setWidgetResizable(true);
    view = new GLImageView(this);
    scrollArea->setWidget(view);

    toolBar = new QToolBar(this);
    toolBar->setMovable(true);
    toolBar->setOrientation(Qt::Horizontal);
    toolBar->setFixedHeight(32);
    label = new QLabel(QStringLiteral("2D"), toolBar);
    label->setFrameShape(QFrame::Box);
    toolBar->addWidget(label);
    selector = new NodeSelector(toolBar, 7);
    selector->setMinimumWidth(80);
    toolBar->addWidget(selector);
    toolBar->addAction(actionRemove);
    toolBar->addAction(actionto3D);
    toolBar->addAction(actionCapture);
    toolBar->addAction(actionAnnotation);
    toolBar->addAction(actionVideo);
    zoomBox = new QComboBox(toolBar);
    zoomBox->setMinimumWidth(80);
    zoomBox->addItems({QStringLiteral("Auto"), QStringLiteral("20%"), QStringLiteral("40%"), QStringLiteral("60%"),
        QStringLiteral("80%"), QStringLiteral("100%")});
    toolBar->addWidget(zoomBox);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(toolBar);
    layout->addWidget(scrollArea);

    connect(actionRemove, &QAction::triggered, this, &Composite2DView::removeCurrent);
    connect(actionto3D, &QAction::triggered, this, &Composite2DView::convert3DVolume);
    connect(actionCapture, &QAction::triggered, this, &Composite2DView::saveCurrent);
    connect(selector, &NodeSelector::currentNodeChanged, this, &Composite2DView::showNode);
    connect(actionAnnotation, &QAction::triggered, view, &GLImageView::annotationOnOff);
    connect(actionVideo, &QAction::triggered, this, &Composite2DView::switchVideo);
    connect(&videoTimer, &QTimer::timeout, this, &Composite2DView::on_videoTimer);
    // activated is emitted only on a user's choice, so setting the box from code does not resize
    // the view.
    connect(zoomBox, QOverload<int>::of(&QComboBox::activated), this, &Composite2DView::setWindowResolution);
}

Composite2DView::~Composite2DView()
{
    videoTimer.stop();
    // The camera is held only while Video is checked.
    if (actionVideo->isChecked())
        VideoSource::instance().release();
}

Image2DObject* Composite2DView::getCurrentImageObject() const { return qobject_cast<Image2DObject*>(current.data()); }

void Composite2DView::showNode(SceneObject* node)
{
    current = node;
    Image2DObject* image = getCurrentImageObject();
    if (!hasPicture(image)) {
        // A zero size clears the picture; setImageSize returns at its size test, so the spacing
        // and layout given here are not kept.
        view->setImageSize(0, 0, 0, 0.1f, 0.1f, 1);
        return;
    }
    const auto& rgb = image->getImage();
    const auto size = rgb->GetBufferedRegion().GetSize();
    const int w = int(size[0]);
    const int h = int(size[1]);
    // Three channels with order 1 upload the bytes as RGB; the ITK spacing sets the quad's extent
    // in world units.
    view->setImageSize(w, h, 3, float(rgb->GetSpacing()[0]), float(rgb->GetSpacing()[1]), 1);
    const auto& mask = image->getMask();
    const auto* pixels = reinterpret_cast<const char*>(rgb->GetBufferPointer());
    // Only a mask of the picture's own size is uploaded: the view reads width x height bytes.
    if (mask && mask->GetBufferPointer() && mask->GetBufferedRegion().GetSize() == size) {
        view->updateImageAndMask(pixels, reinterpret_cast<const char*>(mask->GetBufferPointer()));
    } else {
        if (mask)
            LOG << "the mask of the image has another size than the image; shown without mask";
        view->updateImage(pixels);
    }
}

void Composite2DView::removeCurrent()
{
    // Does nothing without a scene or once the chosen object is gone.
    if (Scene* scene = Scene::getInstance())
        if (SceneObject* obj = current.data())
            scene->deleteSceneObject(obj);
}

void Composite2DView::convert3DVolume()
{
    Image2DObject* image = getCurrentImageObject();
    if (!hasPicture(image))
        return;
    VolumeImagePointer volumeImage = image2d::toVolumeImage(*image);
    if (!volumeImage)
        return;
    // Deleted here when there is no scene to add it to.
    auto* volume = new VolumeObject(nullptr);
    volume->setImage(volumeImage);
    if (Scene* scene = Scene::getInstance())
        scene->addVolume(volume);
    else
        delete volume;
}

void Composite2DView::saveCurrent()
{
    Image2DObject* image = getCurrentImageObject();
    if (!hasPicture(image))
        return;
    // Worked: a last directory /data and an image named knee propose /data/knee.tif.
    const QString proposal =
        lastDirectory() + QStringLiteral("/") + QString::fromUtf8(image->getName()) + QStringLiteral(".tif");
    const QString fileName = QFileDialog::getSaveFileName(nullptr, QStringLiteral("Save Image"), proposal);
    if (fileName.isEmpty())
        return;
    // The dialog ran an event loop: the object may have left the scene meanwhile.
    image = getCurrentImageObject();
    if (!hasPicture(image))
        return;
    image2d::saveAsTiff(*image, fileName);
}

void Composite2DView::setWindowResolution(int index)
{
    if (view->getImageWidth() <= 0 || view->getImageHeight() <= 0)
        return;
    if (index == 0) {
        scrollArea->setWidgetResizable(true);
        return;
    }
    if (index < 1 || index > 5)
        return;
    // Index 3 gives 0.6, so a 1000 x 800 picture gets a 600 x 480 view, and the scroll area
    // scrolls it instead of resizing it.
    const double factor = 0.2 * index;
    scrollArea->setWidgetResizable(false);
    view->resize(int(view->getImageWidth() * factor), int(view->getImageHeight() * factor));
    view->resetCamera();
}

void Composite2DView::switchVideo(bool on)
{
    VideoSource& source = VideoSource::instance();
    if (!on) {
        videoTimer.stop();
        source.release();
        return;
    }
    // Asks for camera 0 at 1920 x 1080, then sizes the view from the frame size the source
    // reports.
    if (!source.openCamera(0, 1920, 1080)) {
        LOG << "no camera could be opened; video stays off";
        actionVideo->setChecked(false);
        // Released on failure too, as when video is switched off.
        source.release();
        return;
    }
    // Order 2 uploads frames as BGR, OpenCV's byte order; spacing 0.01 keeps the picture small in
    // world units.
    view->setImageSize(source.frameWidth(), source.frameHeight(), 3, 0.01f, 0.01f, 2);
    // A tick every 20 ms, so at most 50 frames a second.
    videoTimer.start(20);
}

void Composite2DView::on_videoTimer()
{
    cv::Mat frame;
    if (!VideoSource::instance().read(frame) || frame.empty() || frame.total() == 0)
        return;
    // The view copies exactly its own frame size: anything else would be over-read.
    if (frame.type() != CV_8UC3 || !frame.isContinuous())
        return;
    if (frame.cols != view->getImageWidth() || frame.rows != view->getImageHeight() || view->getChannels() != 3 ||
        view->getColourOrder() != 2) {
        view->setImageSize(frame.cols, frame.rows, 3, 0.01f, 0.01f, 2);
        if (frame.cols != view->getImageWidth() || frame.rows != view->getImageHeight())
            return; // refused (too large for a texture): logged by the view
    }
    // A continuous CV_8UC3 frame of the view's size holds exactly cols x rows x 3 bytes, the
    // view's byteSize.
    view->updateImage(reinterpret_cast<const char*>(frame.data));
}
