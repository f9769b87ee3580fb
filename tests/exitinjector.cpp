// Preloaded into the real program: once its window is up, chooses "Выход" as an operator would.
#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace {

void chooseExit()
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer] {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            QAction *exit = window->findChild<QAction *>(QStringLiteral("mExit"));
            if (exit && window->isVisible()) {
                timer->stop();
                exit->trigger();
                return;
            }
        }
    });
    timer->start(50);
}

void arm()
{
    QMetaObject::invokeMethod(qApp, &chooseExit, Qt::QueuedConnection);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(arm)
