// Tells when USB devices come and go, where the window gets no device-change message of its own.
// On Linux it listens to the kernel's device events through udev; a burst of events gives one
// devicesChanged() after a short quiet time.
#pragma once

#include <QObject>
#include <QTimer>

class QSocketNotifier;
struct udev;
struct udev_monitor;

class DeviceWatcher : public QObject
{
    Q_OBJECT

public:
    // How long the events must stay quiet before one devicesChanged() is given.
    static constexpr int quietMs = 300;

    explicit DeviceWatcher(QObject *parent = nullptr);
    ~DeviceWatcher() override;

    // Whether the system's device events are being listened to.
    bool isListening() const { return notifier != nullptr; }

    // One device event arrived: (re)starts the quiet time.
    void deviceEvent();

signals:
    void devicesChanged();

private:
    void readEvents();

    QTimer quiet;
    struct udev *context = nullptr;
    struct udev_monitor *monitor = nullptr;
    QSocketNotifier *notifier = nullptr;
};
