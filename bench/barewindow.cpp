// A bare QMainWindow program: the start-up and memory yardstick for the panel.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QMainWindow window;
    window.resize(544, 410);
    window.show();
    return application.exec();
}
