/*
 * Exported C functions that let another program inspect and steer the simulated world behind the
 * VISA calls. Each holds the world's mutex while it works, so it sees no half-made change, yet it
 * can run while a VISA call sleeps with the mutex released. The text hooks share copyOut, the two
 * counts share countSessions, and changes of configuration are left to World.
 */
#include "SimHooks.h"

#include "SimWorld.h"

#include <algorithm>
#include <cstring>

using namespace sim;

namespace {

int countSessions(bool findLists)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    return int(std::count_if(w.sessions.begin(), w.sessions.end(),
                             [&](const auto &s) { return (s.second.kind == Kind::FindList) == findLists; }));
}

// A return value of size or more means the text was cut: "PORT1" into 4 bytes gives "POR" and
// returns 5.
size_t copyOut(const std::string &text, char *buf, size_t size)
{
    if (buf && size > 0) {
        const size_t n = std::min(size - 1, text.size());
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

} // namespace

SIMVISA_EXPORT int simvisa_open_sessions(void)
{
    return countSessions(false);
}

SIMVISA_EXPORT int simvisa_open_find_lists(void)
{
    return countSessions(true);
}

SIMVISA_EXPORT size_t simvisa_open_instruments(char *buf, size_t size)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    std::string names;
    for (const auto &s : w.sessions)
        if (s.second.kind == Kind::Instr)
            names += s.second.instrument->config.resource + "\n";
    return copyOut(names, buf, size);
}

SIMVISA_EXPORT size_t simvisa_log(char *buf, size_t size)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    return copyOut(w.log, buf, size);
}

SIMVISA_EXPORT void simvisa_set_logging(int on)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // This stops only the log in memory, whose lines so far stay; a log file is still written.
    w.logging = on != 0;
}

SIMVISA_EXPORT void simvisa_clear_log(void)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.log.clear();
}

SIMVISA_EXPORT void simvisa_reset(void)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Handles are not reused afterwards, so a call asleep during the reset finds its session gone
    // when it wakes.
    w.reset();
}

SIMVISA_EXPORT void simvisa_set_config(const char *text)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (text)
        w.configText = std::string(text);
    else
        w.configText.reset();
    w.readConfig();
}

SIMVISA_EXPORT int simvisa_position(const char *resource)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    const std::shared_ptr<Instrument> i = w.instrumentNamed(resource ? resource : "");
    // An unplugged instrument is no longer found by name, so it gives -1 even while a session on
    // it is open.
    return i ? int(i->model.positionAt(Clock::now())) : -1;
}

SIMVISA_EXPORT int simvisa_pulsing(const char *resource)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    const std::shared_ptr<Instrument> i = w.instrumentNamed(resource ? resource : "");
    return i ? int(i->model.pulsePeriodMs()) : -1;
}
