// What the test programs share: the simulated switches' resource names and identification lines, the
// configuration text that describes them, and the window's warning texts.
#pragma once

#include <QString>

namespace fixture {

inline const char *const rsrcA = "USB0::0x1A2B::0x4076::A1::INSTR";
inline const char *const rsrcB = "USB0::0x1A2B::0x4076::B2::INSTR";
inline const char *const rsrcC = "USB0::0x1A2B::0x4076::C3::INSTR";
inline const QString lineA = QStringLiteral("RQ Switches RQ4076-A A1");
inline const QString lineB = QStringLiteral("RQ Switches RQ4076-B B2");

// One [instrument] section of the simulator's configuration: the resource, the identification line
// when one is given, and further lines as they stand.
inline QString instrument(const QString &resource, const QString &idn = QString(), const QString &extra = QString())
{
    QString text = QStringLiteral("[instrument]\nresource = %1\n").arg(resource);
    if (!idn.isEmpty())
        text += QStringLiteral("idn = %1\n").arg(idn);
    return text + extra + QLatin1Char('\n');
}

inline const QString noManagerWarning = QStringLiteral("Could not open a session to the VISA Resource Manager!");
inline const QString commandWarning = QStringLiteral("Ошибка отправки команды\n");
inline QString cannotOpenWarning(const QString &line)
{
    return QStringLiteral("Cannot open a session to the device ") + line + QStringLiteral(".\n");
}

} // namespace fixture
