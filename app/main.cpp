#include "MainWindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 does this by itself. Qt 5 otherwise keeps every size in pixels while the system's display
    // scale enlarges the texts, which then no longer fit the window. The exact factor, not a rounded
    // one: at 150 % rounding gives 2 (a window too big for a small laptop's screen), at 125 % it
    // gives 1 (texts cut off again).
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
    QApplication application(argc, argv);
    MainWindow window;
    window.show();
    return application.exec();
}
