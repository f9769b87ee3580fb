// The library's sessions: the resource managers, their find lists and the instruments opened through
// them, in one table behind one lock. Each instrument session owns its node's descriptor.
#pragma once

#include "visa/VisaTypes.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define TMC_EXPORT extern "C" __attribute__((visibility("default")))

namespace usbtmc {

constexpr ViUInt32 defaultTimeoutMs = 2000;

enum class Kind { Manager, FindList, Instr };

struct Device
{
    std::mutex io; // one write or read at a time on a session
    int fd = -1;
    std::string resource;
    ViUInt32 timeoutMs = defaultTimeoutMs;
    ViUInt8 termChar = '\n';
    ViBoolean termCharEnabled = 0;
    ViBoolean sendEnd = 1;
    bool knowsEndOfMessage = true;
    bool deviceTermChar = false; // the device stops at the term char itself
    bool fixedTimeout = false;   // a kernel without SET_TIMEOUT (4.18 and older): 5 s, whatever is set
    bool exclusive = false;      // holds the node's exclusive lock (VI_EXCLUSIVE_LOCK)
    bool lost = false;           // the device went away: every call fails with VI_ERROR_CONN_LOST
    ~Device();
};

struct Session
{
    Kind kind = Kind::Manager;
    ViSession parent = 0;
    std::vector<std::string> matches;
    size_t next = 0;
    std::shared_ptr<Device> device;
};

struct Sessions
{
    std::mutex mutex;
    std::map<ViSession, Session> table;
    ViSession nextHandle = 0x1000;
};

// For one write, read or clear: whether the session may use its node now. A session without the
// exclusive lock holds a shared one for the call, which fails while another holds the exclusive lock.
class Access
{
public:
    explicit Access(Device &d);
    ~Access();
    Access(const Access &) = delete;
    Access &operator=(const Access &) = delete;
    ViStatus status() const { return st; }

private:
    Device &d;
    ViStatus st = visa::VI_SUCCESS;
    bool shared = false;
};

// Takes the node's exclusive lock, trying until timeoutMs has passed.
bool lockExclusively(Device &d, ViUInt32 timeoutMs);

Sessions &sessions();
// A new handle for the session; the table's lock is held.
ViSession add(Sessions &s, Session session);
// The session of a handle, or null; the table's lock is held.
Session *find(Sessions &s, ViObject handle);
bool isManager(ViSession rm);
bool exists(ViObject handle);
// The instrument of an instrument session, or null.
std::shared_ptr<Device> deviceOf(ViSession vi);
// Copies a name into a VISA text buffer (VI_FIND_BUFLEN bytes), cut short if need be.
void copyName(char *dest, const std::string &name);

} // namespace usbtmc
