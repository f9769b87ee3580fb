#include "SwitchCommands.h"

namespace commands {

const char *const identify = "*IDN?\n";
const char *const setOff = "SWITCH:STATE OFF\n";
const char *const setPort1 = "SWITCH:STATE PORT1\n";
const char *const setPort2 = "SWITCH:STATE PORT2\n";
const char *const queryState = "SWITCH:STATE?\n";
const char *const pulseTemplate = "SWITCH:STATE:PULSE %1\n";
const char *const pulseStart = "SWITCH:STATE:PULSE START\n";
const char *const pulseStop = "SWITCH:STATE:PULSE STOP\n";

QString setCommand(int state)
{
    switch (state) {
    case StateOff:
        return QLatin1String(setOff);
    case StatePort1:
        return QLatin1String(setPort1);
    case StatePort2:
        return QLatin1String(setPort2);
    default:
        return QString();
    }
}

QString pulseDuration(int milliseconds)
{
    // QString::arg(int) writes plain digits; only the "%L1" form would group them.
    return QString::fromLatin1(pulseTemplate).arg(milliseconds);
}

int stateFromReply(const QString &replyText)
{
    if (replyText.contains(QLatin1String("OFF"), Qt::CaseSensitive))
        return StateOff;
    if (replyText.contains(QLatin1String("PORT1"), Qt::CaseSensitive))
        return StatePort1;
    if (replyText.contains(QLatin1String("PORT2"), Qt::CaseSensitive))
        return StatePort2;
    return StateOff;
}

} // namespace commands
