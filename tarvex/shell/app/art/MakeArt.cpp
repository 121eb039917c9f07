// Draws the workstation's splash image and icons into a folder at build time, so that no
// binary art is kept in the source tree. Usage: tarvex_make_art <output folder> <icon names...>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <cstdio>

namespace {

// A rounded tile in a colour of its own, with up to two letters of the icon's name.
QImage icon(const QString& name)
{
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const uint hash = qHash(name);
    const QColor fill = QColor::fromHsv(int(hash % 360), 150, 220);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(fill.darker(160), 1.5));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(2, 2, 28, 28), 6, 6);
    QString letters = QFileInfo(name).baseName();
    letters = letters.left(letters.size() > 1 && letters[1].isUpper() ? 2 : 1).toUpper();
    QFont font;
    font.setBold(true);
    font.setPixelSize(letters.size() > 1 ? 13 : 17);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, letters);
    return image;
}

// A check-box indicator of the dark style sheet: a light-edged dark box, with an orange tick
// when checked; the disabled pair is drawn in dim greys so that it reads as unavailable.
QImage checkBox(bool checked, bool enabled)
{
    QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(enabled ? "#d0d0d0" : "#5c6878"), 1.5));
    p.setBrush(QColor(enabled ? "#111a28" : "#34445c"));
    p.drawRoundedRect(QRectF(1.25, 1.25, 13.5, 13.5), 2, 2);
    if (checked) {
        p.setPen(QPen(QColor(enabled ? "#ffa02f" : "#8a8f98"), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF tick[3] = {{4, 8.5}, {6.8, 11.2}, {12, 4.8}};
        p.drawPolyline(tick, 3);
    }
    return image;
}

// Pictures drawn by their own painter instead of a letter tile.
bool drawSpecial(const QString& name, QImage& image)
{
    struct Box {
        const char* name;
        bool checked, enabled;
    };
    static const Box boxes[] = {
        {"open.png", true, true},
        {"closed.png", false, true},
        {"open_disabled.png", true, false},
        {"closed_disabled.png", false, false},
    };
    for (const Box& b : boxes)
        if (name == QLatin1String(b.name)) {
            image = checkBox(b.checked, b.enabled);
            return true;
        }
    return false;
}

QImage splash()
{
    QImage image(480, 270, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 0, 270);
    g.setColorAt(0, QColor("#618BE5"));
    g.setColorAt(1, QColor("#25344b"));
    p.fillRect(image.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor("#ffa02f"), 6));
    p.drawEllipse(QPointF(390, 120), 50, 50);
    p.drawLine(QPointF(355, 155), QPointF(425, 85));
    QFont font;
    font.setBold(true);
    font.setPixelSize(48);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(30, 60, 320, 80), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Tarvex"));
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarvex_make_art <output folder> <icon names...>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.filePath(QStringLiteral("icon")));
    QDir().mkpath(out.filePath(QStringLiteral("image")));
    bool ok = splash().save(out.filePath(QStringLiteral("image/splash.png")));
    for (int i = 2; i < argc; ++i) {
        const QString name = QString::fromLocal8Bit(argv[i]);
        QImage image;
        if (!drawSpecial(name, image))
            image = icon(name);
        ok = image.save(out.filePath(QStringLiteral("icon/") + name)) && ok;
    }
    return ok ? 0 : 1;
}
