// A bare QMainWindow program: the start-up and memory yardstick for the panel. With "--text" the
// window shows one line of text, so that the font system's first use is paid as the panel pays it.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QMainWindow window;
    window.resize(544, 410);
    if (QApplication::arguments().contains(QStringLiteral("--text")))
        window.setCentralWidget(new QLabel(QStringLiteral("RQ4076 control")));
    window.show();
    return application.exec();
}
