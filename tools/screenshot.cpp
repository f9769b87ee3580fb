// Saves a picture of the window with the first simulated switch open: screenshot <file.png>.
// Run with RQ4076_VISA_LIBRARY naming the simulator.
#include "MainWindow.h"

#include <QApplication>
#include <QListWidget>
#include <QPixmap>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 2)
        return 2;
    MainWindow window;
    window.show();
    window.findChild<QListWidget *>(QStringLiteral("lwDevicesList"))->setCurrentRow(0);
    QApplication::processEvents();
    return window.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
