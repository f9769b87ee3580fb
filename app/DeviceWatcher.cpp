#include "DeviceWatcher.h"

#include <QSocketNotifier>

#include <cstring>

#ifdef RQ4076_HAVE_UDEV
#include <libudev.h>
#endif

DeviceWatcher::DeviceWatcher(QObject *parent) : QObject(parent)
{
    quiet.setSingleShot(true);
    quiet.setInterval(quietMs);
    connect(&quiet, &QTimer::timeout, this, &DeviceWatcher::devicesChanged);

#ifdef RQ4076_HAVE_UDEV
    // Without udev (a container, no /run/udev) the panel simply runs without notifications.
    context = udev_new();
    if (!context)
        return;
    monitor = udev_monitor_new_from_netlink(context, "udev");
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "usbmisc", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        if (monitor)
            udev_monitor_unref(monitor);
        monitor = nullptr;
        udev_unref(context);
        context = nullptr;
        return;
    }
    const int fd = udev_monitor_get_fd(monitor);
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { readEvents(); });
#endif
}

DeviceWatcher::~DeviceWatcher()
{
#ifdef RQ4076_HAVE_UDEV
    delete notifier;
    if (monitor)
        udev_monitor_unref(monitor);
    if (context)
        udev_unref(context);
#endif
}

void DeviceWatcher::deviceEvent()
{
    quiet.start();
}

void DeviceWatcher::readEvents()
{
#ifdef RQ4076_HAVE_UDEV
    // The monitor's socket does not block: take every event that is waiting.
    while (struct udev_device *device = udev_monitor_receive_device(monitor)) {
        const char *action = udev_device_get_action(device);
        if (action && (!std::strcmp(action, "add") || !std::strcmp(action, "remove") ||
                       !std::strcmp(action, "bind") || !std::strcmp(action, "unbind")))
            deviceEvent();
        udev_device_unref(device);
    }
#endif
}
