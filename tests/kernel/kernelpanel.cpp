// Preloaded into the unmodified panel in the guest of tools/kernel.sh, where the switch is a USB device on
// the kernel's usbtmc driver: as an operator would, picks the listed switch, checks the state it reads,
// clicks "RF 2", runs the pulse mode for a while, then has the device unplugged and plugged back in
// (through its control fifo, RQ4076_GADGET_FIFO) and waits for the list to follow. Prints each step and
// chooses "Выход"; any step not reached in time ends the panel with status 3.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

const QString switchLine = QStringLiteral("RQ Switches RQ4076-A SN0001");
constexpr int pulseMs = 50;

template <typename T> T *child(QWidget *window, const char *name)
{
    return window->findChild<T *>(QLatin1String(name));
}

void say(const QString &line)
{
    std::fprintf(stderr, "kernelpanel: %s\n", qPrintable(line));
}

void tellDevice(const QByteArray &line)
{
    QFile fifo(qEnvironmentVariable("RQ4076_GADGET_FIFO"));
    if (fifo.open(QIODevice::WriteOnly))
        fifo.write(line + "\n");
}

int switchRow(QListWidget *list)
{
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text().startsWith(switchLine))
            return i;
    return -1;
}

void drive()
{
    auto *timer = new QTimer(qApp);
    auto *stepClock = new QElapsedTimer;
    auto *step = new int(0);
    stepClock->start();
    QObject::connect(timer, &QTimer::timeout, qApp, [=] {
        QWidget *window = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible() && child<QListWidget>(w, "lwDevicesList"))
                window = w;
        if (stepClock->elapsed() > 10000) {
            say(QStringLiteral("FAILED at step %1").arg(*step));
            timer->stop();
            QCoreApplication::exit(3);
            return;
        }
        if (!window)
            return;
        auto *list = child<QListWidget>(window, "lwDevicesList");
        auto *port1 = child<QAbstractButton>(window, "rbPort1");
        auto *port2 = child<QAbstractButton>(window, "rbPort2");
        auto *mode = child<QComboBox>(window, "cbSelectOperationMode");
        auto *period = child<QSpinBox>(window, "spbPulseDuration");
        auto *start = child<QAbstractButton>(window, "pbStart");
        auto *stop = child<QAbstractButton>(window, "pbStop");
        const auto next = [&](const QString &what) {
            say(QStringLiteral("%1 (%2 ms)").arg(what).arg(stepClock->elapsed()));
            ++*step;
            stepClock->restart();
        };
        switch (*step) {
        case 0:
            if (switchRow(list) < 0)
                return;
            next("listed: " + list->item(switchRow(list))->text());
            list->setCurrentRow(switchRow(list));
            return;
        case 1:
            if (!port2->isEnabled())
                return;
            if (!port1->isChecked()) {
                say(QStringLiteral("FAILED: opened, but \"RF 1\" is not shown"));
                QCoreApplication::exit(3);
                return;
            }
            next(QStringLiteral("opened, state read: RF 1"));
            port2->click();
            say(QStringLiteral("clicked: RF 2"));
            mode->setCurrentIndex(1);
            period->setValue(pulseMs);
            start->click();
            say(QStringLiteral("pulse mode started, %1 ms").arg(pulseMs));
            return;
        case 2:
            if (stepClock->elapsed() < 1000)
                return;
            stop->click();
            next(QStringLiteral("pulse mode stopped"));
            tellDevice("unplug");
            return;
        case 3:
            if (switchRow(list) >= 0 || port2->isEnabled())
                return;
            next(QStringLiteral("unplugged: the switch left the list and its session closed"));
            tellDevice("plug");
            return;
        case 4:
            if (switchRow(list) < 0)
                return;
            next(QStringLiteral("plugged in again: listed"));
            say(QStringLiteral("passed"));
            timer->stop();
            child<QAction>(window, "mExit")->trigger();
            return;
        }
    });
    timer->start(5);
}

void arm()
{
    QMetaObject::invokeMethod(qApp, &drive, Qt::QueuedConnection);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(arm)
