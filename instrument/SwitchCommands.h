// The switch's command set and the reading of its state reply.
#pragma once

#include <QString>

namespace commands {

// Switch states as the window shows them.
enum SwitchState { StateOff = 0, StatePort1 = 1, StatePort2 = 2 };

extern const char *const identify;      // "*IDN?\n"
extern const char *const setOff;        // "SWITCH:STATE OFF\n"
extern const char *const setPort1;      // "SWITCH:STATE PORT1\n"
extern const char *const setPort2;      // "SWITCH:STATE PORT2\n"
extern const char *const queryState;    // "SWITCH:STATE?\n"
extern const char *const pulseTemplate; // "SWITCH:STATE:PULSE %1\n"
extern const char *const pulseStart;    // "SWITCH:STATE:PULSE START\n"
extern const char *const pulseStop;     // "SWITCH:STATE:PULSE STOP\n"

// The set command of a state (0, 1 or 2); empty for any other value.
QString setCommand(int state);

// The duration command: plain base-10 digits, never a locale's separators.
QString pulseDuration(int milliseconds);

// The state named in a state reply: "OFF", else "PORT1", else "PORT2", case-sensitive, anywhere in
// the text; 0 when none occurs.
int stateFromReply(const QString &replyText);

} // namespace commands
