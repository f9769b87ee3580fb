// Preloaded into an installed panel by tools/package.sh: once the window lists switches and has one
// open, prints the list, clicks "RF 2" and chooses "Выход", as an operator would.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

void drive()
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer] {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            auto *list = window->findChild<QListWidget *>(QStringLiteral("lwDevicesList"));
            auto *port2 = window->findChild<QAbstractButton *>(QStringLiteral("rbPort2"));
            auto *exit = window->findChild<QAction *>(QStringLiteral("mExit"));
            if (!list || !port2 || !exit || !window->isVisible() || list->count() == 0 || !port2->isEnabled())
                continue;
            timer->stop();
            for (int i = 0; i < list->count(); ++i)
                std::fprintf(stderr, "listed: %s\n", list->item(i)->text().toUtf8().constData());
            port2->click();
            std::fprintf(stderr, "clicked: RF 2\n");
            exit->trigger();
            return;
        }
    });
    timer->start(50);
}

void arm()
{
    QMetaObject::invokeMethod(qApp, &drive, Qt::QueuedConnection);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(arm)
