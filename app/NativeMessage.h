// The Windows message record that nativeEvent receives. On Windows it is the system's MSG; elsewhere
// a record of the same layout, so that the device-change handling is the same code everywhere.
#pragma once

#include <QByteArray>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cstdint>
#endif

namespace nativemsg {

#ifdef Q_OS_WIN
using Message = MSG;
#else
struct Point
{
    std::int32_t x;
    std::int32_t y;
};
struct Message
{
    void *hwnd;
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
    std::uint32_t time;
    Point pt;
};
#endif

// WM_DEVICECHANGE: a device was added to or removed from the system.
constexpr unsigned deviceChange = 0x0219;

// The event types under which Qt hands Windows messages to a widget.
inline bool isWindowsMessage(const QByteArray &eventType)
{
    return eventType == "windows_generic_MSG" || eventType == "windows_dispatcher_MSG";
}

inline bool isDeviceChange(const QByteArray &eventType, const void *message)
{
    return message && isWindowsMessage(eventType) &&
           static_cast<const Message *>(message)->message == deviceChange;
}

} // namespace nativemsg
