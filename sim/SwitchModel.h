// One simulated switch: its position, its pulse mode, and the commands it understands. Pure: time is
// given by the caller.
#pragma once

#include "SimConfig.h"

#include <chrono>
#include <optional>
#include <string>

namespace sim {

using Clock = std::chrono::steady_clock;

const char *keyword(Position p);

class SwitchModel
{
public:
    static constexpr unsigned defaultPulseMs = 1000;

    explicit SwitchModel(Position initial = Off) : position(initial) {}

    // Where the switch stands at `now`: in pulse mode it alternates between the ports every period.
    Position positionAt(Clock::time_point now) const;
    // 0 when the pulse mode is stopped, else its period.
    unsigned pulsePeriodMs() const { return pulsing ? pulseMs : 0; }

    // One message from the controller: newline-terminated commands, handled as the switch would; an
    // unknown command is ignored. The reply to the message's last answered query, if any; `config`
    // gives the identification line and any replies it overrides or withholds.
    std::optional<std::string> execute(const std::string &message, const InstrumentConfig &config,
                                       Clock::time_point now);

private:
    void stopPulse(Clock::time_point now);

    Position position;
    bool pulsing = false;
    unsigned pulseMs = defaultPulseMs;
    Clock::time_point pulseStart;
    Position pulseFirst = Port1;
};

// A pulse period as the command gives it: 1 to 10000 milliseconds, digits only.
bool parsePulsePeriod(const std::string &text, unsigned &ms);

} // namespace sim
