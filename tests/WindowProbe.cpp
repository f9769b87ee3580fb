#include "WindowProbe.h"

#include "NativeMessage.h"

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>

const QPoint bladeToPort1(74, 82);
const QPoint bladeToPort2(106, 81);
const QPoint bodyEdge(24, 86);

bool ProbeWindow::sendNativeMessage(unsigned message, long *result)
{
    nativemsg::Message msg{};
    msg.message = message;
    return nativeEvent(QByteArrayLiteral("windows_generic_MSG"), &msg, result);
}

QImage renderScene(QGraphicsScene *scene)
{
    QImage image(180, 180, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    scene->render(&painter, QRectF(0, 0, 180, 180), QRectF(0, 0, 180, 180));
    painter.end();
    return image;
}

QImage renderPicture(QWidget &window)
{
    return renderScene(child<QGraphicsView>(window, "gvSwitchPicture")->scene());
}

namespace {
bool drawn(const QImage &image, QPoint p)
{
    return qAlpha(image.pixel(p)) > 128;
}
bool cyan(QRgb px)
{
    return qAlpha(px) > 100 && qRed(px) < 100 && qGreen(px) > 150 && qBlue(px) > 150;
}
} // namespace

int pictureState(const QImage &image)
{
    if (drawn(image, bladeToPort1))
        return 1;
    if (drawn(image, bladeToPort2))
        return 2;
    if (drawn(image, bodyEdge))
        return 0;
    return -1;
}

QRect captionBox(const QImage &image)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (cyan(image.pixel(x, y)))
                box |= QRect(x, y, 1, 1);
    return box;
}
