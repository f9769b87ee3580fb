// Looking at the window from outside: its widgets by object name, the picture it shows, and the
// device-change message as the system would send it.
#pragma once

#include "MainWindow.h"

#include <QImage>
#include <QWidget>

class QGraphicsScene;

// The window, with its native-event hook reachable.
class ProbeWindow : public MainWindow
{
public:
    using MainWindow::MainWindow;
    // Sends message number `message` as the system does; returns whether it was handled, and the result.
    bool sendNativeMessage(unsigned message, long *result);
};

template <typename T> T *child(QWidget &window, const char *name)
{
    T *found = window.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no %s named %s", T::staticMetaObject.className(), name);
    return found;
}

// The scene as drawn into a transparent 180 x 180 image.
QImage renderScene(QGraphicsScene *scene);
QImage renderPicture(QWidget &window);

// Which picture is drawn: 0 off, 1 port 1, 2 port 2, -1 none.
int pictureState(const QImage &image);
// The bounding box of the cyan caption pixels, empty when there is no caption.
QRect captionBox(const QImage &image);

// Blade points, one on each blade, and a point of the body's edge.
extern const QPoint bladeToPort1;
extern const QPoint bladeToPort2;
extern const QPoint bodyEdge;
