// Makes the workstation's splash image and icons into a folder at build time, so that no
// binary art is kept in the source tree.
//
// Usage: tarvex_make_art <output folder> <theme folder> <version> <name=source>...
// A source "theme:<path>" takes <theme folder>/32x32/<path>.symbolic.png (a one-colour
// pictogram of the installed icon theme) and recolours it for the dark style; a source
// "draw:<what>" is one of the pictures drawn below, where the theme has nothing that fits.
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cstdio>
#include <functional>
#include <map>

namespace {

// Every pictogram is a square of this many pixels, and the drawing coordinates below are in that
// 32-pixel space; only the check-box indicators use 16.
constexpr int kSide = 32;
const QColor kInk("#e8e8e8");    // the pictogram colour on the dark background
const QColor kAccent("#ffa02f"); // the style's orange
const QColor kSecond("#7fb2ff"); // a second colour where two parts must be told apart

// A fully transparent premultiplied ARGB square, so a picture keeps its alpha channel and only the
// painted pixels show over the style's background.
QImage blank(int side = kSide)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Round caps and joins make line ends and corners rounded instead of square, which shows at pen
// widths of 1.5 to 3 pixels on a 32-pixel image.
QPen pen(const QColor& c, double width) { return QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

// A theme pictogram, its shape kept and its colour made light.
QImage fromTheme(const QString& file)
{
    // A missing or unreadable theme file gives a null image, which main reports as "no picture"
    // and counts as a failure.
    QImage source(file);
    if (source.isNull())
        return QImage();
    // KeepAspectRatio fits a non-square source inside 32x32 with one side shorter: a 64x48
    // pictogram becomes 32x24.
    source = source.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                 .scaled(kSide, kSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage image = blank();
    QPainter p(&image);
    // Centres the scaled source: for 32x24 the offset is (0, 4), leaving 4 transparent rows above
    // and below.
    p.drawImage(QPoint((kSide - source.width()) / 2, (kSide - source.height()) / 2), source);
    // SourceIn keeps the alpha already drawn and replaces the colour, so the fill turns each pixel
    // of the shape to kInk at that pixel's own coverage while transparent pixels stay transparent.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), kInk);
    return image;
}

// A check-box indicator of the dark style sheet: a light-edged dark box, with an orange tick
// when checked; the disabled pair is drawn in dim greys so that it reads as unavailable.
QImage checkBox(bool checked, bool enabled)
{
    // The indicator is 16 pixels square, not kSide.
    QImage image = blank(16);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(enabled ? "#d0d0d0" : "#5c6878"), 1.5));
    p.setBrush(QColor(enabled ? "#111a28" : "#34445c"));
    // The 1.25 inset plus half the 1.5-pixel pen puts the stroke's outer edge at 0.5 and 15.5,
    // inside the 16-pixel image.
    p.drawRoundedRect(QRectF(1.25, 1.25, 13.5, 13.5), 2, 2);
    if (checked) {
        p.setPen(pen(QColor(enabled ? "#ffa02f" : "#8a8f98"), 2.5));
        // The three points of the tick, from the short left stroke down to the corner and up to
        // the right.
        const QPointF tick[3] = {{4, 8.5}, {6.8, 11.2}, {12, 4.8}};
        p.drawPolyline(tick, 3);
    }
    return image;
}

// One of the three slice views: a tilted slice in the view's colour.
void viewPlane(QPainter& p, const QColor& c)
{
    // A parallelogram leaning to the right; the vertical line drawn after it at x 16 runs across
    // it from y 4 to 28.
    const QPolygonF slice({{4, 22}, {12, 8}, {28, 8}, {20, 22}});
    p.setPen(pen(c.lighter(130), 2));
    // The edge is the colour at 130% brightness and the fill the same colour at alpha 150 of 255.
    p.setBrush(QColor(c.red(), c.green(), c.blue(), 150));
    p.drawPolygon(slice);
    p.drawLine(QPointF(16, 4), QPointF(16, 28));
}

// A red diagonal from bottom-left to top-right, drawn over whatever is already painted, so callers
// call it after their picture.
void strikeThrough(QPainter& p)
{
    p.setPen(pen(QColor(220, 50, 50), 3));
    p.drawLine(QPointF(5, 27), QPointF(27, 5));
}

// A volume as a cube; lit when volume rendering is on.
void cube(QPainter& p, bool on)
{
    // Off state: grey edges and no fill, so only the outline of the cube shows.
    const QColor edge = on ? kAccent : QColor(150, 150, 150);
    const QPolygonF front({{5, 11}, {21, 11}, {21, 27}, {5, 27}});
    p.setPen(pen(edge, 1.8));
    p.setBrush(on ? QColor(255, 160, 47, 120) : Qt::NoBrush);
    p.drawPolygon(front);
    // The polyline adds the top and right faces' outer edges; the next line joins the front's
    // top-right corner to the back.
    p.drawPolyline(QPolygonF({{5, 11}, {11, 5}, {27, 5}, {27, 21}, {21, 27}}));
    p.drawLine(QPointF(21, 11), QPointF(27, 5));
}

// The letter of annotation text, struck through when the text is hidden.
void annotation(QPainter& p, bool on)
{
    // A pixel size, not a point size, so the letter has the same size in the image whatever the
    // screen resolution of the build machine.
    QFont font;
    font.setBold(true);
    font.setPixelSize(22);
    p.setFont(font);
    p.setPen(on ? QColor(255, 230, 60) : QColor(140, 140, 140));
    p.drawText(QRect(0, 0, kSide, kSide), Qt::AlignCenter, QStringLiteral("A"));
    if (!on)
        strikeThrough(p);
}

using Painter = std::function<void(QPainter&)>;

// Built once on the first call as a function-local static; the keys are the names after "draw:",
// and each painter draws into a 32-pixel image that drawn() has prepared with antialiasing.
const std::map<QString, Painter>& drawings()
{
    static const std::map<QString, Painter> table = {
        {"red-view", [](QPainter& p) { viewPlane(p, QColor(230, 60, 60)); }},
        {"green-view", [](QPainter& p) { viewPlane(p, QColor(60, 200, 80)); }},
        {"blue-view", [](QPainter& p) { viewPlane(p, QColor(70, 120, 240)); }},
        {"line",
            [](QPainter& p) {
                // A diagonal line with its two end points marked in the accent colour.
                p.setPen(pen(kInk, 2.5));
                p.drawLine(QPointF(7, 25), QPointF(25, 7));
                p.setPen(Qt::NoPen);
                p.setBrush(kAccent);
                p.drawEllipse(QPointF(7, 25), 3.5, 3.5);
                p.drawEllipse(QPointF(25, 7), 3.5, 3.5);
            }},
        {"plane",
            [](QPainter& p) {
                // A tilted plane with an accent normal rising from its middle.
                p.setPen(pen(kInk, 2));
                p.setBrush(QColor(232, 232, 232, 70));
                p.drawPolygon(QPolygonF({{3, 24}, {11, 9}, {29, 9}, {21, 24}}));
                p.setPen(pen(kAccent, 2.5));
                p.drawLine(QPointF(16, 16), QPointF(16, 2));
            }},
        {"sphere",
            [](QPainter& p) {
                // The gradient centre is up and left of the sphere's centre at (16, 16), so the
                // light part sits at the upper left.
                QRadialGradient g(QPointF(12, 11), 16);
                g.setColorAt(0, Qt::white);
                g.setColorAt(1, QColor("#6a7f9e"));
                p.setPen(pen(kInk, 1.5));
                p.setBrush(g);
                p.drawEllipse(QPointF(16, 16), 12, 12);
            }},
        {"polyline",
            [](QPainter& p) {
                // Every vertex of the polyline gets an accent dot after the line is drawn.
                const QPolygonF line({{4, 24}, {10, 8}, {18, 20}, {27, 6}});
                p.setPen(pen(kInk, 2.5));
                p.drawPolyline(line);
                p.setPen(Qt::NoPen);
                p.setBrush(kAccent);
                for (const QPointF& v : line)
                    p.drawEllipse(v, 2.5, 2.5);
            }},
        {"threshold",
            [](QPainter& p) {
                // A histogram with the kept range marked.
                const int heights[7] = {6, 12, 20, 14, 22, 10, 5};
                // Bars 3 pixels wide every 3.8 pixels from x 3, standing on y 28; bars 2 to 4 are
                // the kept range, spanning x 10.6 to 21.2, and the two lines at 10.5 and 22 bound
                // it.
                for (int i = 0; i < 7; ++i)
                    p.fillRect(QRectF(3 + i * 3.8, 28 - heights[i], 3, heights[i]), i >= 2 && i <= 4 ? kAccent : kInk);
                p.setPen(pen(kSecond, 1.5));
                p.drawLine(QPointF(10.5, 3), QPointF(10.5, 29));
                p.drawLine(QPointF(22, 3), QPointF(22, 29));
            }},
        {"region",
            [](QPainter& p) {
                // A grown region around its seed.
                QPainterPath blob;
                // Three cubic segments; the last ends back at the start (6, 16), closing the blob.
                blob.moveTo(6, 16);
                blob.cubicTo(4, 4, 20, 2, 25, 9);
                blob.cubicTo(31, 16, 26, 29, 15, 27);
                blob.cubicTo(8, 26, 7, 22, 6, 16);
                p.setPen(pen(kInk, 2));
                p.setBrush(QColor(255, 160, 47, 110));
                p.drawPath(blob);
                p.setPen(Qt::NoPen);
                p.setBrush(kInk);
                p.drawEllipse(QPointF(16, 16), 3, 3);
            }},
        {"smoothing",
            [](QPainter& p) {
                QPainterPath rough, smooth;
                rough.moveTo(3, 11);
                // Zigzag of 13 steps, 2 pixels apart: odd i at y 5, even i at y 13, so it runs
                // from x 3 to x 29.
                for (int i = 1; i <= 13; ++i)
                    rough.lineTo(3 + i * 2, i % 2 ? 5 : 13);
                smooth.moveTo(3, 24);
                smooth.cubicTo(11, 16, 19, 30, 29, 21);
                p.setPen(pen(QColor(232, 232, 232, 150), 1.5));
                p.drawPath(rough);
                p.setPen(pen(kAccent, 2.5));
                p.drawPath(smooth);
            }},
        {"levelset",
            [](QPainter& p) {
                // Nested level curves.
                p.setBrush(Qt::NoBrush);
                p.setPen(pen(kInk, 1.8));
                // The centres move left from ring to ring, so the curves are nested but not
                // concentric.
                p.drawEllipse(QPointF(16, 16), 13, 10);
                p.drawEllipse(QPointF(15, 16), 8.5, 6.5);
                p.setPen(pen(kAccent, 2));
                p.drawEllipse(QPointF(14, 16), 4, 3);
            }},
        {"morphology",
            [](QPainter& p) {
                // A ring whose hole is being filled.
                p.setPen(Qt::NoPen);
                p.setBrush(kInk);
                QPainterPath ring;
                // With the path's default odd-even fill, the inner ellipse becomes a hole in the
                // outer one; the accent dot then sits in that hole.
                ring.addEllipse(QPointF(16, 16), 13, 13);
                ring.addEllipse(QPointF(16, 16), 6, 6);
                p.drawPath(ring);
                p.setBrush(kAccent);
                p.drawEllipse(QPointF(16, 16), 3.5, 3.5);
            }},
        {"mask-operation",
            [](QPainter& p) {
                // Two masks and their overlap.
                p.setPen(pen(kInk, 2));
                p.setBrush(Qt::NoBrush);
                p.drawEllipse(QPointF(11, 16), 8.5, 8.5);
                p.drawEllipse(QPointF(21, 16), 8.5, 8.5);
                // Path copies of the two circles are needed because intersected() works on paths;
                // their overlap spans x 12.5 to 19.5.
                QPainterPath a, b;
                a.addEllipse(QPointF(11, 16), 8.5, 8.5);
                b.addEllipse(QPointF(21, 16), 8.5, 8.5);
                p.setPen(Qt::NoPen);
                p.setBrush(kAccent);
                p.drawPath(a.intersected(b));
            }},
        {"brain",
            [](QPainter& p) {
                // A head in profile with the brain taken out of it.
                QPainterPath head;
                head.moveTo(9, 29);
                head.lineTo(9, 23);
                head.cubicTo(1, 18, 3, 3, 16, 3);
                head.cubicTo(26, 3, 29, 10, 27, 16);
                head.lineTo(29, 20);
                head.lineTo(26, 21);
                head.cubicTo(26, 26, 23, 25, 20, 25);
                head.lineTo(20, 29);
                p.setPen(pen(kInk, 1.8));
                p.setBrush(Qt::NoBrush);
                p.drawPath(head);
                p.setPen(Qt::NoPen);
                p.setBrush(kAccent);
                p.drawEllipse(QPointF(15, 11.5), 7.5, 5.5);
            }},
        {"dice",
            [](QPainter& p) {
                // The overlap of two masks against their sizes: two squares sharing a corner.
                p.setBrush(Qt::NoBrush);
                p.setPen(pen(kInk, 2));
                // The squares overlap in 12 to 20 on both axes; the accent fill at 13 to 19 sits
                // inside that shared corner.
                p.drawRect(QRectF(4, 4, 16, 16));
                p.setPen(pen(kSecond, 2));
                p.drawRect(QRectF(12, 12, 16, 16));
                p.fillRect(QRectF(13, 13, 6, 6), kAccent);
            }},
        {"pointer",
            [](QPainter& p) {
                p.setPen(pen(QColor("#1b2536"), 1.5));
                p.setBrush(kInk);
                // The dark outline lets the light arrow stand apart from a light or busy
                // background.
                p.drawPolygon(QPolygonF({{8, 3}, {8, 26}, {13.5, 20.5}, {17.5, 29}, {21.5, 27}, {17.5, 19}, {25, 19}}));
            }},
        {"slice-stack",
            [](QPainter& p) {
                // A series of image slices, one file each.
                for (int i = 2; i >= 0; --i) {
                    const QRectF r(4 + i * 5, 4 + i * 5, 17, 17);
                    p.setPen(pen(kInk, 1.8));
                    p.setBrush(i == 0 ? QColor(255, 160, 47, 200) : QColor("#25344b"));
                    p.drawRect(r);
                }
            }},
        {"mark-cells",
            [](QPainter& p) {
                // A triangle mesh with some of its cells marked.
                const QPointF v[6] = {{3, 27}, {16, 27}, {29, 27}, {9.5, 15}, {22.5, 15}, {16, 3}};
                p.setPen(Qt::NoPen);
                p.setBrush(kAccent);
                // The middle triangle and the top one are the marked cells.
                p.drawPolygon(QPolygonF({v[1], v[4], v[3]}));
                p.drawPolygon(QPolygonF({v[3], v[4], v[5]}));
                p.setPen(pen(kInk, 1.6));
                p.setBrush(Qt::NoBrush);
                // v[1], v[3] and v[4] are the midpoints of the outer triangle's sides, so the
                // inner triangle splits it into four cells.
                p.drawPolygon(QPolygonF({v[0], v[2], v[5]}));
                p.drawPolygon(QPolygonF({v[3], v[4], v[1]}));
            }},
        {"frustum",
            [](QPainter& p) {
                // Rays that spread from the eye: perspective projection.
                p.setPen(pen(kInk, 2));
                // The eye is at (4, 16); the far side is the line at x 28 and the shorter line at
                // x 16 a nearer cross-section.
                p.drawLine(QPointF(4, 16), QPointF(28, 4));
                p.drawLine(QPointF(4, 16), QPointF(28, 28));
                p.drawLine(QPointF(28, 4), QPointF(28, 28));
                p.drawLine(QPointF(16, 10), QPointF(16, 22));
            }},
        {"parallel",
            [](QPainter& p) {
                // Parallel rays: parallel projection.
                p.setPen(pen(kInk, 2));
                p.drawRect(QRectF(4, 6, 24, 20));
                p.drawLine(QPointF(4, 16), QPointF(28, 16));
            }},
        {"volume-on", [](QPainter& p) { cube(p, true); }},
        {"volume-off",
            [](QPainter& p) {
                cube(p, false);
                strikeThrough(p);
            }},
        {"frame",
            [](QPainter& p) {
                // Three axes from one origin: x red, y green, z blue.
                const QPointF o(10, 22);
                // From the origin, x runs right, y up and z down-left.
                p.setPen(pen(QColor(230, 40, 40), 2.5));
                p.drawLine(o, QPointF(29, 22));
                p.setPen(pen(QColor(40, 200, 40), 2.5));
                p.drawLine(o, QPointF(10, 3));
                p.setPen(pen(QColor(50, 90, 240), 2.5));
                p.drawLine(o, QPointF(3, 29));
                p.setPen(Qt::NoPen);
                p.setBrush(Qt::white);
                p.drawEllipse(o, 2.5, 2.5);
            }},
        {"annotation-on", [](QPainter& p) { annotation(p, true); }},
        {"annotation-off", [](QPainter& p) { annotation(p, false); }},
        {"handle",
            [](QPainter& p) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor("#8a96a8"));
                // Five rows (y 6 to 26) by two columns (x 12 and 20): ten grip dots.
                for (int y = 6; y <= 26; y += 5)
                    for (int x = 12; x <= 20; x += 8)
                        p.drawEllipse(QPointF(x, y), 1.6, 1.6);
            }},
    };
    return table;
}

QImage drawn(const QString& what)
{
    // Check boxes are matched before the table because they are 16-pixel images made by checkBox,
    // not painted into blank().
    struct Box
    {
        const char* what;
        bool checked, enabled;
    };
    static const Box boxes[] = {
        {"check-on", true, true},
        {"check-off", false, true},
        {"check-on-disabled", true, false},
        {"check-off-disabled", false, false},
    };
    // A straight search over the four names; the first match returns.
    for (const Box& b : boxes)
        if (what == QLatin1String(b.what))
            return checkBox(b.checked, b.enabled);
    const auto& table = drawings();
    const auto it = table.find(what);
    // An unknown name gives a null image, which main reports.
    if (it == table.end())
        return QImage();
    QImage image = blank();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    it->second(p);
    return image;
}

// The splash: the program's name and version on a plain panel in the style's colours.
QImage splash(const QString& version)
{
    // Opaque RGB32 with the background filled first: the splash has no transparency.
    QImage image(480, 270, QImage::Format_RGB32);
    image.fill(QColor("#25344b"));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Bars 8 pixels high at the top (rows 0 to 7) and the bottom (rows 262 to 269).
    p.fillRect(QRect(0, 0, 480, 8), QColor("#ffa02f"));
    p.fillRect(QRect(0, 262, 480, 8), QColor("#618BE5"));
    QFont font;
    font.setBold(true);
    font.setPixelSize(56);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(40, 70, 400, 80), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Tarvex"));
    font.setBold(false);
    font.setPixelSize(20);
    p.setFont(font);
    p.setPen(QColor("#b1b1b1"));
    p.drawText(QRect(44, 150, 400, 30), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Version ") + version);
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    // Created before anything else so that fonts and text drawing are available to the painters.
    QGuiApplication app(argc, argv);
    // Output folder, theme folder and version are required; no name=source entries at all is
    // allowed and makes only the splash.
    if (argc < 4) {
        std::fprintf(stderr, "usage: tarvex_make_art <output folder> <theme folder> <version> <name=source>...\n");
        // Exit code 2 for a wrong call, 1 when any picture failed, 0 when all were saved.
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QDir theme(QString::fromLocal8Bit(argv[2]));
    // The results of mkpath are not checked; a folder that cannot be made shows up as a failed
    // save below.
    QDir().mkpath(out.filePath(QStringLiteral("icon")));
    QDir().mkpath(out.filePath(QStringLiteral("image")));
    // ok starts as the splash's save result.
    bool ok = splash(QString::fromLocal8Bit(argv[3])).save(out.filePath(QStringLiteral("image/splash.png")));
    for (int i = 4; i < argc; ++i) {
        const QString entry = QString::fromLocal8Bit(argv[i]);
        // The name is what comes before the first '=', the source everything after it:
        // "edit.png=theme:actions/edit" gives name "edit.png" and source "theme:actions/edit".
        const QString name = entry.section(QLatin1Char('='), 0, 0);
        const QString source = entry.section(QLatin1Char('='), 1);
        QImage image;
        // mid(6) drops "theme:", so that example reads <theme
        // folder>/32x32/actions/edit.symbolic.png.
        if (source.startsWith(QLatin1String("theme:")))
            image =
                fromTheme(theme.filePath(QStringLiteral("32x32/") + source.mid(6) + QStringLiteral(".symbolic.png")));
        else if (source.startsWith(QLatin1String("draw:")))
            image = drawn(source.mid(5));
        // A source with neither prefix leaves the image null and is reported the same way as a
        // missing picture.
        if (image.isNull()) {
            std::fprintf(stderr, "tarvex_make_art: no picture for %s\n", qPrintable(entry));
            ok = false;
            // Goes on with the next entry, so one bad entry does not keep the rest from being
            // made.
            continue;
        }
        // The name is used as given, so its extension decides the saved format; save comes before
        // && so it runs even after an earlier failure.
        ok = image.save(out.filePath(QStringLiteral("icon/") + name)) && ok;
    }
    // Fails if the splash or any entry failed.
    return ok ? 0 : 1;
}
