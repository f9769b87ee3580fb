/*
 * Interprets the text commands sent to a switch and works out its position from the time passed
 * in. Nothing runs in the background: pulsing is kept as a start time, a first port and a period,
 * and the position is computed when asked. Changes to a running pulse therefore fix the current
 * position first.
 */
#include "SwitchModel.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace sim {

namespace {

std::string upper(std::string s)
{
    for (char &c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

const char *keyword(Position p)
{
    switch (p) {
    case Port1:
        return "PORT1";
    case Port2:
        return "PORT2";
    default:
        return "OFF";
    }
}

bool parsePulsePeriod(const std::string &text, unsigned &ms)
{
    // Five digits are enough for 10000 and keep std::stoul from overflowing. "00005" gives 5,
    // while "0" and "10001" fail; on failure ms is left unchanged.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long v = std::stoul(text);
    if (v < 1 || v > 10000)
        return false;
    ms = unsigned(v);
    return true;
}

Position SwitchModel::positionAt(Clock::time_point now) const
{
    if (!pulsing)
        return position;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - pulseStart).count();
    // Odd periods stand at the other port. With 1000 ms from Port1, 1500 ms gives 1, so Port2, and
    // 2500 ms gives 2, so Port1. pulseMs is never 0, as parsePulsePeriod refuses it.
    const bool flipped = (elapsed / long(pulseMs)) % 2 == 1;
    if (!flipped)
        return pulseFirst;
    return pulseFirst == Port1 ? Port2 : Port1;
}

void SwitchModel::stopPulse(Clock::time_point now)
{
    // Must come before pulsing is cleared, or positionAt would return the position from before the
    // pulse.
    position = positionAt(now);
    pulsing = false;
}

std::optional<std::string> SwitchModel::execute(const std::string &message, const InstrumentConfig &config,
                                                Clock::time_point now)
{
    std::optional<std::string> answer;
    auto replyFor = [&](const std::string &query, const std::string &normal) {
        const auto &silent = config.silentQueries;
        // A withheld query leaves the answer to an earlier query in the same message standing.
        if (std::find(silent.begin(), silent.end(), query) != silent.end())
            return;
        const auto raw = config.replies.find(query);
        // A configured reply is sent as it is, with no newline added.
        answer = raw != config.replies.end() ? raw->second : normal;
    };
    std::istringstream in(message);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        const std::string cmd = upper(line);
        if (cmd == "*IDN?") {
            if (!config.silent)
                replyFor("*IDN?", config.idn + "\n");
        } else if (cmd == "SWITCH:STATE?") {
            replyFor("SWITCH:STATE?", std::string(keyword(positionAt(now))) + "\n");
        } else if (cmd == "SWITCH:STATE OFF" || cmd == "SWITCH:STATE PORT1" || cmd == "SWITCH:STATE PORT2") {
            stopPulse(now);
            // Overrides the port at which the pulse stopped. The last character tells the three
            // commands apart.
            position = cmd.back() == 'F' ? Off : cmd.back() == '1' ? Port1 : Port2;
        } else if (cmd == "SWITCH:STATE:PULSE START") {
            // A second START changes nothing, so the running pulse keeps its rhythm.
            if (!pulsing) {
                pulsing = true;
                pulseFirst = Port1;
                pulseStart = now;
            }
        } else if (cmd == "SWITCH:STATE:PULSE STOP") {
            stopPulse(now);
        } else if (cmd.rfind("SWITCH:STATE:PULSE ", 0) == 0) {
            // START and STOP were handled above; what follows the 19 characters of the prefix must
            // be a period. If 1000 ms is changed to 200 at 1500 ms, the switch stays at Port2 for
            // 200 ms more, then goes to Port1.
            unsigned ms = 0;
            if (parsePulsePeriod(cmd.substr(19), ms)) {
                if (pulsing) {
                    // the new period starts from where the switch stands now
                    pulseFirst = positionAt(now);
                    pulseStart = now;
                }
                pulseMs = ms;
            }
        }
    }
    return answer;
}

} // namespace sim
