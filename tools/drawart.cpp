// Draws the panel's artwork: the three switch pictures, the two style images and the window icon.
// Usage: drawart <project folder>. Writes res/*.png, Icons/oxal.ico and the desktop icon in the freedesktop
// sizes (packaging/linux/icons/<n>x<n>/org.rq4076.control.png).

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QString>

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cstdio>

namespace {

// Paints each picture into its own in-memory image and writes it below the folder named on the
// command line. The drawing functions return finished images, and `main` pairs each with a path.
// `save` hands them to Qt's image writer, except for the down arrow, whose PNG is put together by
// hand from `chunk` and `crc32`. Once a write fails, the later ones are skipped and the exit code
// is 1.
const QColor white(255, 255, 255);
const QColor lightGrey(200, 200, 200);
const QColor slateBlue(0x56, 0x69, 0x8F);

enum Blade { NoBlade, BladeToPort1, BladeToPort2 };

// Leaves its own font and pen set on the painter, so callers must set their pen again before
// drawing lines.
void label(QPainter &p, const QRectF &box, const QString &text)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(10);
    p.setFont(font);
    p.setPen(QColor(225, 225, 225));
    p.drawText(box, Qt::AlignCenter, text);
}

// A coaxial connector: nut, a slate-blue band and a neck, centred on x; `down` when it hangs below.
void connector(QPainter &p, qreal cx, qreal top, qreal bottom, bool down)
{
    // The three parts are shares of the height that add up to 1 in both branches. Hanging from 131
    // to 157, the height is 26: the neck ends at 137.5, the band at 141.4 and the nut at 157.
    const qreal h = bottom - top;
    QRectF neck, band, nut;
    if (down) {
        neck = QRectF(cx - 5, top, 10, h * 0.25);
        band = QRectF(cx - 7, top + h * 0.25, 14, h * 0.15);
        nut = QRectF(cx - 10, top + h * 0.4, 20, h * 0.6);
    } else {
        nut = QRectF(cx - 9.5, top, 19, h * 0.55);
        band = QRectF(cx - 7, top + h * 0.55, 14, h * 0.15);
        neck = QRectF(cx - 5, top + h * 0.7, 10, h * 0.3);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(white, 2));
    p.drawRect(nut);
    p.setPen(QPen(lightGrey, 1.5));
    p.drawLine(QPointF(nut.left() + 3, nut.center().y()), QPointF(nut.right() - 3, nut.center().y()));
    // `fillRect` ignores the pen, so the band gets no outline, unlike the nut and neck, which are
    // outlines only.
    p.fillRect(band, slateBlue);
    p.setPen(QPen(lightGrey, 2));
    p.drawRect(neck);
}

QImage switchPicture(Blade blade)
{
    QImage image(180, 180, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so it must be cleared before anything is painted on
    // it.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // body
    p.setPen(QPen(white, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(24, 43, 131, 87), 8, 8);

    // common port, its label and its line into the body
    connector(p, 89.5, 16, 41, false);
    label(p, QRectF(50, 23, 24, 10), QStringLiteral("RFC"));
    // `connector` and `label` have changed the pen. Flat caps end the line exactly at its end
    // points, without running into the connector.
    p.setPen(QPen(white, 2, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(90, 41), QPointF(90, 68));

    // the two switched ports, their labels and contacts
    connector(p, 51, 131, 157, true);
    connector(p, 128, 131, 157, true);
    label(p, QRectF(10, 139, 25, 10), QStringLiteral("RF 1"));
    label(p, QRectF(150, 139, 22, 10), QStringLiteral("RF 2"));
    p.setPen(QPen(white, 2, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(51, 130), QPointF(51, 93));
    p.drawLine(QPointF(51, 93), QPointF(65, 93));
    p.drawLine(QPointF(128, 130), QPointF(128, 93));
    p.drawLine(QPointF(114, 93), QPointF(129, 93));

    p.setPen(QPen(white, 2, Qt::SolidLine, Qt::RoundCap));
    // `NoBlade` matches neither branch, which leaves the gap between the common line and the
    // contacts open.
    if (blade == BladeToPort1)
        p.drawLine(QPointF(90, 69), QPointF(58, 95));
    else if (blade == BladeToPort2)
        p.drawLine(QPointF(90, 68), QPointF(122, 95));
    // The painter would otherwise still be active on the image while `return` hands it over.
    p.end();
    return image;
}

// Draws a cross, not a tick. The ends are 1.5 pixels in from the edge, which leaves room for the
// round caps of a 1.6-pixel pen.
QImage checkMark()
{
    QImage image(9, 9, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xb1, 0xb1, 0xb1), 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(1.5, 1.5), QPointF(7.5, 7.5));
    p.drawLine(QPointF(7.5, 1.5), QPointF(1.5, 7.5));
    p.end();
    return image;
}

QImage windowIcon()
{
    // The resource test expects exactly 256 by 219, so a change of size must be made there too.
    QImage image(256, 219, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor gold(0xE8, 0xA3, 0x1C);
    const QColor darkGrey(0x3A, 0x3A, 0x3A);
    p.setPen(QPen(gold, 18));
    p.setBrush(Qt::NoBrush);
    // Half of the 18-pixel pen lies outside the ellipse, so the ring spans 0 to 218 vertically and
    // just fits the 219 rows.
    p.drawEllipse(QRectF(28, 9, 200, 200));
    p.setPen(Qt::NoPen);
    p.setBrush(darkGrey);
    p.drawEllipse(QRectF(58, 39, 140, 140));
    // a switch blade in gold across the dark disc
    p.setPen(QPen(gold, 14, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(128, 70), QPointF(128, 100));
    p.drawLine(QPointF(128, 100), QPointF(96, 150));
    p.setBrush(gold);
    // With the blade's 14-pixel pen still set, the contact dots would grow from a radius of 10 to
    // 17.
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(96, 152), 10, 10);
    p.drawEllipse(QPointF(160, 152), 10, 10);
    p.end();
    return image;
}

// The checksum PNG requires, worked out bit by bit without a table, which is fast enough for the
// few bytes passed here.
quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    // The bytes are taken as unsigned because a negative char would be sign-extended and disturb
    // the upper bits of the checksum.
    for (unsigned char byte : data) {
        crc ^= byte;
        // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Lays out length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data, so an empty `IEND` still takes 12 bytes. `type` must have four characters.
QByteArray chunk(const char *type, const QByteArray &data)
{
    QByteArray out;
    char length[4];
    qToBigEndian<quint32>(quint32(data.size()), length);
    out.append(length, 4);
    const QByteArray body = QByteArray(type, 4) + data;
    out.append(body);
    char crc[4];
    qToBigEndian<quint32>(crc32(body), crc);
    out.append(crc, 4);
    return out;
}

// Qt writes grey pictures without alpha; this one needs both, so it is written here.
bool writeGreyAlphaPng(const QImage &image, const QString &file)
{
    // The last three bytes stay zero: standard compression, standard filtering and no interlacing.
    QByteArray ihdr(13, '\0');
    qToBigEndian<quint32>(quint32(image.width()), ihdr.data());
    qToBigEndian<quint32>(quint32(image.height()), ihdr.data() + 4);
    ihdr[8] = 8; // bit depth
    ihdr[9] = 4; // grey with alpha
    // Each row is a filter byte and two bytes per pixel, so the 7 by 5 arrow gives 5 * 15 = 75
    // bytes.
    QByteArray raw;
    for (int y = 0; y < image.height(); ++y) {
        raw.append('\0'); // no filter
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = image.pixel(x, y);
            raw.append(char(qGray(px)));
            raw.append(char(qAlpha(px)));
        }
    }
    const QByteArray zlib = qCompress(raw, 9).mid(4); // qCompress puts a length before the stream
    QFile out(file);
    if (!out.open(QFile::WriteOnly))
        return false;
    // The length is given explicitly because the signature is raw bytes, not text.
    out.write("\x89PNG\r\n\x1a\n", 8);
    out.write(chunk("IHDR", ihdr));
    out.write(chunk("IDAT", zlib));
    out.write(chunk("IEND", QByteArray()));
    return true;
}

// Red, green and blue are equal, so the reduction to grey loses nothing; the smoothed edges live
// in the alpha channel.
QImage downArrow()
{
    QImage image(7, 5, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xC8, 0xC8, 0xC8));
    p.drawPolygon(QPolygonF({QPointF(0, 0.5), QPointF(7, 0.5), QPointF(3.5, 4.8)}));
    p.end();
    return image;
}

// The format comes from the argument, not from the file's suffix. The folder must already exist,
// since the writer does not create it.
bool save(const QImage &image, const QString &file, const char *format)
{
    QImageWriter writer(file, format);
    if (!writer.write(image)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(file), qPrintable(writer.errorString()));
        return false;
    }
    return true;
}

} // namespace

// The window icon centred on a square, at one of the sizes desktops look for.
QImage desktopIcon(int size)
{
    const QImage icon = windowIcon();
    // The longer side sets the square: 256, with the 219-row icon placed (256 - 219) / 2 = 18 rows
    // down, leaving 19 below.
    const int side = std::max(icon.width(), icon.height());
    QImage square(side, side, QImage::Format_ARGB32);
    square.fill(Qt::transparent);
    QPainter p(&square);
    p.drawImage((side - icon.width()) / 2, (side - icon.height()) / 2, icon);
    p.end();
    // The source is square, so keeping the aspect ratio still gives exactly `size` by `size`.
    return square.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

int main(int argc, char *argv[])
{
    // Must exist before any text is painted, as fonts need it. It also removes the options Qt
    // itself understands from `argc`, so the count is checked afterwards.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: drawart <project folder>\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    // `&&` stops at the first failure, so the files after it are left as they were.
    bool ok = save(switchPicture(NoBlade), root + "/res/switch_state_off.png", "png") &&
              save(switchPicture(BladeToPort1), root + "/res/switch_state1.png", "png") &&
              save(switchPicture(BladeToPort2), root + "/res/switch_state2.png", "png") &&
              save(checkMark(), root + "/res/checkbox.png", "png") &&
              writeGreyAlphaPng(downArrow(), root + "/res/down_arrow.png") &&
              save(windowIcon(), root + "/Icons/oxal.ico", "ico");
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        // `%2` appears twice and both are filled by the one size, giving `16x16` for 16.
        const QString dir = QStringLiteral("%1/packaging/linux/icons/%2x%2").arg(root).arg(size);
        // `ok` is tested first, so after a failure no more folders are made or icons drawn.
        ok = ok && QDir().mkpath(dir) && save(desktopIcon(size), dir + "/org.rq4076.control.png", "png");
    }
    return ok ? 0 : 1;
}
