#include "views/panels/PanelIcons.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace panelicons {

namespace {

constexpr int kSide = 32;

QString stem(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

void letter(QPainter& p, const QString& text, const QColor& colour, int pixelSize)
{
    QFont font;
    font.setBold(true);
    font.setPixelSize(pixelSize);
    p.setFont(font);
    p.setPen(colour);
    p.drawText(QRect(0, 0, kSide, kSide), Qt::AlignCenter, text);
}

// A slanted plane filled in `colour`.
void plane(QPainter& p, const QColor& colour)
{
    const QPointF corners[4] = {{4, 22}, {14, 8}, {28, 10}, {18, 24}};
    p.setPen(QPen(colour.darker(150), 1.5));
    p.setBrush(colour);
    p.drawPolygon(corners, 4);
}

void strikeThrough(QPainter& p)
{
    p.setPen(QPen(QColor(200, 40, 40), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(5, 27), QPointF(27, 5));
}

} // namespace

QImage draw(const QString& name)
{
    QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QString s = stem(name);
    const QColor ink(230, 230, 230);
    if (s == QLatin1String("frustum")) {
        // Rays that spread from the eye.
        p.setPen(QPen(ink, 2));
        p.drawLine(QPointF(4, 16), QPointF(28, 4));
        p.drawLine(QPointF(4, 16), QPointF(28, 28));
        p.drawLine(QPointF(28, 4), QPointF(28, 28));
        p.drawLine(QPointF(16, 10), QPointF(16, 22));
    } else if (s == QLatin1String("parallel")) {
        p.setPen(QPen(ink, 2));
        p.drawRect(QRectF(4, 6, 24, 20));
        p.drawLine(QPointF(4, 16), QPointF(28, 16));
    } else if (s == QLatin1String("V") || s == QLatin1String("Voff")) {
        letter(p, QStringLiteral("V"), s == QLatin1String("V") ? QColor(255, 190, 60) : QColor(140, 140, 140), 22);
        if (s == QLatin1String("Voff"))
            strikeThrough(p);
    } else if (s == QLatin1String("r")) {
        plane(p, QColor(230, 40, 40));
    } else if (s == QLatin1String("g")) {
        plane(p, QColor(40, 200, 40));
    } else if (s == QLatin1String("b")) {
        plane(p, QColor(50, 90, 240));
    } else if (s == QLatin1String("capture")) {
        // A camera body with its lens.
        p.setPen(QPen(ink, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(3, 9, 26, 18), 3, 3);
        p.drawRect(QRectF(10, 5, 10, 4));
        p.drawEllipse(QPointF(16, 18), 5.5, 5.5);
    } else if (s == QLatin1String("setting")) {
        // A gear: a toothed ring.
        QPainterPath gear;
        for (int i = 0; i < 16; ++i) {
            const double a = i * 3.14159265358979 / 8;
            const double r = (i % 2) ? 10.0 : 14.0;
            const QPointF pt(16 + r * std::cos(a), 16 + r * std::sin(a));
            if (i == 0)
                gear.moveTo(pt);
            else
                gear.lineTo(pt);
        }
        gear.closeSubpath();
        gear.addEllipse(QPointF(16, 16), 4, 4);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawPath(gear);
    } else if (s == QLatin1String("frame")) {
        // Three axes from one origin: x red, y green, z blue.
        const QPointF o(10, 22);
        p.setPen(QPen(QColor(230, 40, 40), 2.5));
        p.drawLine(o, QPointF(29, 22));
        p.setPen(QPen(QColor(40, 200, 40), 2.5));
        p.drawLine(o, QPointF(10, 3));
        p.setPen(QPen(QColor(50, 90, 240), 2.5));
        p.drawLine(o, QPointF(3, 29));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(o, 2.5, 2.5);
    } else if (s == QLatin1String("A_on") || s == QLatin1String("A_off")) {
        const bool on = s == QLatin1String("A_on");
        letter(p, QStringLiteral("A"), on ? QColor(255, 230, 60) : QColor(140, 140, 140), 22);
        if (!on)
            strikeThrough(p);
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(110, 110, 110));
        p.drawRoundedRect(QRectF(2, 2, 28, 28), 6, 6);
        letter(p, s.left(1).toUpper(), Qt::white, 17);
    }
    return image;
}

QIcon icon(const QString& offName, const QString& onName)
{
    QIcon result;
    result.addPixmap(QPixmap::fromImage(draw(offName)), QIcon::Normal, QIcon::Off);
    if (!onName.isEmpty())
        result.addPixmap(QPixmap::fromImage(draw(onName)), QIcon::Normal, QIcon::On);
    return result;
}

} // namespace panelicons
