// A VISA library for USB test-and-measurement instruments on Linux, through the kernel's usbtmc
// driver (/dev/usbtmcN). It needs nothing but libc and the driver.

#include "usbtmc/Reply.h"
#include "usbtmc/Sysfs.h"
#include "visa/ResourceExpression.h"
#include "visa/UsbResource.h"
#include "visa/VisaTypes.h"

#include <linux/usb/tmc.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#define TMC_EXPORT extern "C" __attribute__((visibility("default")))

using namespace visa;

namespace {

// Bits of USBTMC_IOCTL_MSG_IN_ATTR: the last transfer ended the message, or ended on the term char.
constexpr unsigned char attrEndOfMessage = 0x01;
// Tested in viRead against the attribute byte that the driver gives after a transfer.
constexpr unsigned char attrTermChar = 0x02;
// The driver refuses time-outs shorter than this.
constexpr ViUInt32 minimumTimeoutMs = 100;
constexpr ViUInt32 defaultTimeoutMs = 2000;

// The kind of object behind a handle. All kinds share one table, so each entry point must check
// the kind before it uses the fields that belong to it.
enum class Kind { Manager, FindList, Instr };

// An open instrument with its settings. It is held by shared_ptr: the table has one reference and
// each running call has another, so the descriptor is closed only when the last of them lets go,
// even if viClose comes in the middle of a read.
struct Device
{
    std::mutex io; // one write or read at a time on a session
    int fd = -1;
    std::string resource;
    // Kept as the caller set it, even when applyTimeout gives the driver a larger value.
    ViUInt32 timeoutMs = defaultTimeoutMs;
    ViUInt8 termChar = '\n';
    ViBoolean termCharEnabled = 0;
    ViBoolean sendEnd = 1;
    // Cleared in viOpen when the kernel does not know the message attribute ioctl; viRead then
    // leaves the end-of-message flags of a transfer unset.
    bool knowsEndOfMessage = true;
    bool deviceTermChar = false; // the device stops at the term char itself
    ~Device()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// One table entry. Which fields count depends on the kind: matches and next serve a find list,
// device an instrument, and a manager uses none of them.
struct Session
{
    Kind kind = Kind::Manager;
    // The manager that the entry was made under. It stays 0 for a manager itself, and since no
    // handle is 0, closing one manager never takes another with it.
    ViSession parent = 0;
    std::vector<std::string> matches;
    // Index in matches of the name that viFindNext hands out next.
    size_t next = 0;
    std::shared_ptr<Device> device;
};

// The table of open handles. The mutex guards both the map and the handle counter. It is never
// held together with a device's io mutex, so a slow transfer on one instrument does not block
// calls on others, and the two locks cannot deadlock.
struct Sessions
{
    std::mutex mutex;
    std::map<ViSession, Session> table;
    ViSession nextHandle = 0x1000;
};

Sessions &sessions()
{
    static Sessions *s = new Sessions; // never destroyed: calls may come during process exit
    return *s;
}

// The caller must hold the table's mutex, as it must for find.
ViSession add(Sessions &s, Session session)
{
    ViSession h = s.nextHandle++;
    // Handle 0 means "no object" to callers and to viClose, so the counter steps over it when it
    // wraps.
    if (s.nextHandle == 0)
        s.nextHandle = 0x1000;
    s.table.emplace(h, std::move(session));
    return h;
}

// The pointer leads into the map and is good only while the table's mutex stays locked, since
// another thread could erase the entry after that.
Session *find(Sessions &s, ViObject handle)
{
    const auto it = s.table.find(handle);
    return it == s.table.end() ? nullptr : &it->second;
}

// Copies the shared pointer while the table is locked, then unlocks. The caller can work on the
// device for as long as it likes without the table. An unknown handle, a manager and a find list
// all give null.
std::shared_ptr<Device> deviceOf(ViSession vi)
{
    Sessions &s = sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    Session *session = find(s, vi);
    return session && session->kind == Kind::Instr ? session->device : nullptr;
}

// The instrument of a write or read, after the checks both make; null with the status otherwise.
std::shared_ptr<Device> transferSession(ViSession vi, const void *buf, ViUInt32 count, ViUInt32 *retCount,
                                        ViStatus &status)
{
    // The count is cleared before any check, so the caller reads 0 after every early failure.
    if (retCount)
        *retCount = 0;
    std::shared_ptr<Device> d = deviceOf(vi);
    // A null buffer is accepted when the count is 0, as nothing is then moved.
    status = !d ? VI_ERROR_INV_OBJECT : !buf && count ? VI_ERROR_INV_PARAMETER : VI_SUCCESS;
    return status == VI_SUCCESS ? d : nullptr;
}

// Copies a text into a caller's buffer, which must have room for VI_FIND_BUFLEN bytes. Longer
// texts are cut to leave space for the terminating zero, and a null destination is skipped, so
// callers can pass optional outputs straight through.
void copyName(char *dest, const std::string &name)
{
    if (!dest)
        return;
    const size_t n = std::min<size_t>(name.size(), VI_FIND_BUFLEN - 1);
    std::memcpy(dest, name.data(), n);
    dest[n] = '\0';
}

// Returns 0 or the errno value itself, not -1, so that callers can compare the result directly. A
// call interrupted by a signal is repeated.
int xioctl(int fd, unsigned long request, void *arg = nullptr)
{
    int r;
    do
        r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
}

// The driver's time-out, never below what it accepts.
int applyTimeout(Device &d)
{
    // A setting of 50 ms reaches the driver as 100, one of 2000 unchanged.
    __u32 ms = d.timeoutMs < minimumTimeoutMs ? minimumTimeoutMs : d.timeoutMs;
    return xioctl(d.fd, USBTMC_IOCTL_SET_TIMEOUT, &ms);
}

// The driver takes the character and its enable flag in one structure, so a change of either sends
// both.
int applyTermChar(Device &d)
{
    usbtmc_termchar tc{};
    tc.term_char = d.termChar;
    tc.term_char_enabled = d.termCharEnabled ? 1 : 0;
    const int error = xioctl(d.fd, USBTMC_IOCTL_CONFIG_TERMCHAR, &tc);
    d.deviceTermChar = error == 0 && d.termCharEnabled;
    return error;
}

// After a time-out the reply may still come: drop it, so that the next read gets its own answer.
void abortIn(Device &d)
{
    // If the abort fails, the whole device is cleared as the stronger remedy. The result of that
    // is not reported; the caller already returns the time-out.
    if (xioctl(d.fd, USBTMC_IOCTL_ABORT_BULK_IN) != 0)
        xioctl(d.fd, USBTMC_IOCTL_CLEAR);
}

// The same two steps for a write that timed out, so that a half-sent message does not run into the
// next one.
void abortOut(Device &d)
{
    if (xioctl(d.fd, USBTMC_IOCTL_ABORT_BULK_OUT) != 0)
        xioctl(d.fd, USBTMC_IOCTL_CLEAR);
}

// Scans the bus afresh and tests each instrument's formatted name. The status is an error whenever
// the list comes back empty, and viFindRsrc relies on that when it takes the first name.
std::vector<std::string> matchingResources(const char *expr, ViStatus &st)
{
    std::vector<std::string> names;
    const ResourceExpression re(expr ? expr : "");
    if (!re.isValid()) {
        st = VI_ERROR_INV_EXPR;
        return names;
    }
    for (const usbtmc::Node &n : usbtmc::scanNodes(usbtmc::root())) {
        const std::string name = formatUsbResource(n.resource);
        if (re.matches(name))
            names.push_back(name);
    }
    st = names.empty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS;
    return names;
}

struct StatusText
{
    ViStatus status;
    const char *text;
};

// Searched from the top by viStatusDesc; a status without a row falls through to the generic
// hexadecimal text.
const StatusText statusTexts[] = {
    {VI_SUCCESS, "VI_SUCCESS: Operation completed successfully."},
    {VI_SUCCESS_TERM_CHAR, "VI_SUCCESS_TERM_CHAR: The specified termination character was read."},
    {VI_SUCCESS_MAX_CNT, "VI_SUCCESS_MAX_CNT: The number of bytes read is equal to the input count."},
    {VI_ERROR_SYSTEM_ERROR, "VI_ERROR_SYSTEM_ERROR: Unknown system error."},
    {VI_ERROR_INV_OBJECT, "VI_ERROR_INV_OBJECT: The given session or object reference is invalid."},
    {VI_ERROR_INV_EXPR, "VI_ERROR_INV_EXPR: Invalid expression specified for search."},
    {VI_ERROR_RSRC_NFOUND,
     "VI_ERROR_RSRC_NFOUND: Insufficient location information or resource not present."},
    {VI_ERROR_INV_RSRC_NAME, "VI_ERROR_INV_RSRC_NAME: Invalid resource reference specified."},
    {VI_ERROR_TMO, "VI_ERROR_TMO: Timeout expired before operation completed."},
    {VI_ERROR_NSUP_ATTR, "VI_ERROR_NSUP_ATTR: The specified attribute is not defined by the resource."},
    {VI_ERROR_NSUP_ATTR_STATE,
     "VI_ERROR_NSUP_ATTR_STATE: The specified state of the attribute is not valid."},
    {VI_ERROR_IO, "VI_ERROR_IO: Could not perform operation because of I/O error."},
    {VI_ERROR_ALLOC, "VI_ERROR_ALLOC: Insufficient system resources to perform necessary memory allocation."},
    {VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER: The operation is not supported by this resource."},
    {VI_ERROR_RSRC_BUSY, "VI_ERROR_RSRC_BUSY: The resource is valid, but VISA cannot currently access it."},
    {VI_ERROR_INV_PARAMETER, "VI_ERROR_INV_PARAMETER: The value of a parameter is invalid."},
    {VI_ERROR_INV_ACC_MODE, "VI_ERROR_INV_ACC_MODE: Invalid access mode."},
    {VI_ERROR_CONN_LOST, "VI_ERROR_CONN_LOST: The connection for the given session has been lost."},
    {VI_ERROR_NPERMISSION, "VI_ERROR_NPERMISSION: Access to the resource or remote machine is denied."},
};

} // namespace

// Each call makes a manager of its own. Find lists and instruments opened under it are closed
// along with it.
TMC_EXPORT ViStatus viOpenDefaultRM(ViSession *rm)
{
    if (!rm)
        return VI_ERROR_INV_PARAMETER;
    Sessions &s = sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    *rm = add(s, Session{});
    return VI_SUCCESS;
}

// Checks the manager, scans without the table's lock, then locks again to store the result. The
// first match goes out at once, and the full list is kept as a session for viFindNext.
TMC_EXPORT ViStatus viFindRsrc(ViSession rm, const char *expr, ViFindList *list, ViUInt32 *count, char *desc)
{
    {
        Sessions &s = sessions();
        std::lock_guard<std::mutex> lock(s.mutex);
        const Session *m = find(s, rm);
        if (!m || m->kind != Kind::Manager)
            return VI_ERROR_INV_OBJECT;
    }
    // The outputs are reset before the search, so a failed one leaves no old handle, count or name
    // behind.
    if (list)
        *list = 0;
    if (count)
        *count = 0;
    if (desc)
        desc[0] = '\0';
    ViStatus st = VI_SUCCESS;
    std::vector<std::string> names = matchingResources(expr, st);
    if (st < 0)
        return st;
    Sessions &s = sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The manager may have been closed during the scan. Without this second look the list would be
    // stored under a parent that no longer exists, and no later close of a manager would remove
    // it.
    if (!find(s, rm))
        return VI_ERROR_INV_OBJECT;
    if (count)
        *count = ViUInt32(names.size());
    copyName(desc, names.front());
    Session f;
    f.kind = Kind::FindList;
    f.parent = rm;
    f.matches = std::move(names);
    // Name 0 has just been returned. With three matches, viFindNext gives names 1 and 2, and its
    // third call reports VI_ERROR_RSRC_NFOUND.
    f.next = 1;
    const ViSession h = add(s, std::move(f));
    if (list)
        *list = h;
    return VI_SUCCESS;
}

TMC_EXPORT ViStatus viFindNext(ViFindList list, char *desc)
{
    Sessions &s = sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    Session *f = find(s, list);
    if (!f || f->kind != Kind::FindList)
        return VI_ERROR_INV_OBJECT;
    // Running out of names does not close the list; its handle stays valid until it or its manager
    // is closed.
    if (f->next >= f->matches.size())
        return VI_ERROR_RSRC_NFOUND;
    copyName(desc, f->matches[f->next++]);
    return VI_SUCCESS;
}

// Finds the node that fits the name, opens and sets up the device without the table's lock, and
// adds the session as the last step. No other thread can see the device before that, so its io
// mutex is not needed here.
TMC_EXPORT ViStatus viOpen(ViSession rm, const char *name, ViAccessMode mode, ViUInt32 timeoutMs,
                           ViSession *vi)
{
    (void)timeoutMs;
    if (vi)
        *vi = 0;
    {
        Sessions &s = sessions();
        std::lock_guard<std::mutex> lock(s.mutex);
        const Session *m = find(s, rm);
        if (!m || m->kind != Kind::Manager)
            return VI_ERROR_INV_OBJECT;
    }
    if (!name || !vi)
        return VI_ERROR_INV_PARAMETER;
    // Only the three lowest mode bits are accepted: 4 passes, 8 is refused.
    if (mode & ~ViAccessMode(7))
        return VI_ERROR_INV_ACC_MODE;
    const auto wanted = parseUsbResource(name);
    if (!wanted)
        return VI_ERROR_INV_RSRC_NAME;
    std::string path, canonical;
    // The first fitting node in number order wins. The stored name is built from what the scan
    // found, not from the caller's spelling.
    for (const usbtmc::Node &n : usbtmc::scanNodes(usbtmc::root())) {
        if (sameInstrument(n.resource, *wanted)) {
            path = n.devPath;
            canonical = formatUsbResource(n.resource);
            break;
        }
    }
    if (path.empty())
        return VI_ERROR_RSRC_NFOUND;

    // The device exists before the descriptor does, so each early return below closes the file
    // through the destructor.
    auto device = std::make_shared<Device>();
    do
        device->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    while (device->fd < 0 && errno == EINTR);
    // A node that sysfs lists but that cannot be found under dev, or whose device has just gone,
    // counts as not present rather than as an I/O error.
    if (device->fd < 0)
        return errno == ENOENT || errno == ENODEV ? VI_ERROR_RSRC_NFOUND : usbtmc::statusForErrno(errno);
    device->resource = canonical;
    // VISA's default time-out, not the driver's. A kernel without the time-out ioctls keeps its own.
    const int timeoutError = applyTimeout(*device);
    // Other errors from the time-out are passed over, and the open goes on.
    if (timeoutError == ENODEV)
        return VI_ERROR_CONN_LOST;
    unsigned char attr = 0;
    // A trial call whose attribute byte is ignored; only whether the kernel knows the request
    // matters.
    device->knowsEndOfMessage = !usbtmc::isUnknownIoctl(xioctl(device->fd, USBTMC_IOCTL_MSG_IN_ATTR, &attr));

    Sessions &s = sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The manager may have been closed while the device was being opened. On this return the lock
    // is released before the device is destroyed, as it was declared later.
    if (!find(s, rm))
        return VI_ERROR_INV_OBJECT;
    Session session;
    session.kind = Kind::Instr;
    session.parent = rm;
    session.device = std::move(device);
    *vi = add(s, std::move(session));
    return VI_SUCCESS;
}

// Removes one entry, or a manager with all its children. The table gives up its references under
// the lock, and the descriptors are closed when the vector goes out of scope after it.
TMC_EXPORT ViStatus viClose(ViObject obj)
{
    std::vector<std::shared_ptr<Device>> closing; // closed outside the table's lock
    {
        Sessions &s = sessions();
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto it = s.table.find(obj);
        if (it == s.table.end())
            return obj == 0 ? VI_WARN_NULL_OBJECT : VI_ERROR_INV_OBJECT;
        if (it->second.kind == Kind::Manager) {
            // Erasing from a map leaves other iterators valid, so "it" survives the loop; the
            // manager's own parent is 0, so the loop cannot erase it.
            for (auto c = s.table.begin(); c != s.table.end();) {
                if (c->second.parent == obj) {
                    closing.push_back(c->second.device);
                    c = s.table.erase(c);
                } else {
                    ++c;
                }
            }
        }
        // Managers and find lists add a null pointer here, which does no harm.
        closing.push_back(it->second.device);
        s.table.erase(obj);
    }
    return VI_SUCCESS;
}

// Sends the buffer with a single driver call, repeated only if a signal interrupts it. The count
// returned is what the driver accepted.
TMC_EXPORT ViStatus viWrite(ViSession vi, const unsigned char *buf, ViUInt32 count, ViUInt32 *retCount)
{
    ViStatus st;
    const std::shared_ptr<Device> d = transferSession(vi, buf, count, retCount, st);
    if (!d)
        return st;
    std::lock_guard<std::mutex> io(d->io);
    ssize_t n;
    do
        n = ::write(d->fd, buf, count);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Saved first, because the ioctls in abortOut can overwrite errno.
        const int error = errno;
        if (error == ETIMEDOUT)
            abortOut(*d);
        return usbtmc::statusForErrno(error);
    }
    if (retCount)
        *retCount = ViUInt32(n);
    return VI_SUCCESS;
}

// assembleRead builds the reply out of single transfers, which the lambda fetches one at a time.
// The io lock is held until the whole reply is in, so two threads cannot each get a part of it.
TMC_EXPORT ViStatus viRead(ViSession vi, unsigned char *buf, ViUInt32 count, ViUInt32 *retCount)
{
    ViStatus st;
    const std::shared_ptr<Device> d = transferSession(vi, buf, count, retCount, st);
    if (!d)
        return st;
    std::lock_guard<std::mutex> io(d->io);
    usbtmc::ReadOptions options;
    options.termCharEnabled = d->termCharEnabled != 0;
    options.termChar = d->termChar;
    options.knowsEndOfMessage = d->knowsEndOfMessage;
    const int fd = d->fd;
    const bool knowsEnd = d->knowsEndOfMessage;
    const usbtmc::ReadResult r =
        usbtmc::assembleRead(buf, count, options, [fd, knowsEnd](unsigned char *at, size_t room) {
            usbtmc::Transfer t;
            ssize_t n;
            do
                n = ::read(fd, at, room);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                t.error = errno;
                return t;
            }
            t.bytes = size_t(n);
            if (knowsEnd) {
                unsigned char attr = 0;
                // This must directly follow the read, as the driver answers for its latest
                // transfer. An unknown request leaves both flags false; any other failure ends the
                // transfer with that error.
                const int error = xioctl(fd, USBTMC_IOCTL_MSG_IN_ATTR, &attr);
                if (error && !usbtmc::isUnknownIoctl(error)) {
                    t.error = error;
                    return t;
                }
                t.endOfMessage = (attr & attrEndOfMessage) != 0;
                t.endedOnTermChar = (attr & attrTermChar) != 0;
            }
            return t;
        });
    // Done while the io lock is still held, so no other read can start before the late reply is
    // dropped.
    if (r.timedOut)
        abortIn(*d);
    // The count is also filled in when the status is an error, so the caller can see how much had
    // arrived.
    if (retCount)
        *retCount = ViUInt32(r.count);
    return r.status;
}

// Waits for a running transfer on the same session to end, then asks the driver to clear the
// device. A kernel without the request gives VI_ERROR_NSUP_OPER.
TMC_EXPORT ViStatus viClear(ViSession vi)
{
    const std::shared_ptr<Device> d = deviceOf(vi);
    if (!d)
        return VI_ERROR_INV_OBJECT;
    std::lock_guard<std::mutex> io(d->io);
    const int error = xioctl(d->fd, USBTMC_IOCTL_CLEAR);
    return usbtmc::isUnknownIoctl(error) ? VI_ERROR_NSUP_OPER : usbtmc::statusForErrno(error);
}

// Takes the name apart without looking at the bus, so a well-formed name succeeds even when no
// such instrument is plugged in. Each output may be null.
TMC_EXPORT ViStatus viParseRsrcEx(ViSession rm, const char *name, ViUInt16 *intfType, ViUInt16 *intfNum,
                                  char *rsrcClass, char *expandedName, char *alias)
{
    {
        Sessions &s = sessions();
        std::lock_guard<std::mutex> lock(s.mutex);
        const Session *m = find(s, rm);
        if (!m || m->kind != Kind::Manager)
            return VI_ERROR_INV_OBJECT;
    }
    if (!name)
        return VI_ERROR_INV_PARAMETER;
    const auto r = parseUsbResource(name);
    if (!r)
        return VI_ERROR_INV_RSRC_NAME;
    if (intfType)
        *intfType = VI_INTF_USB;
    if (intfNum)
        *intfNum = ViUInt16(r->board);
    copyName(rsrcClass, "INSTR");
    copyName(expandedName, expandUsbResource(*r));
    copyName(alias, "");
    return VI_SUCCESS;
}

TMC_EXPORT ViStatus viParseRsrc(ViSession rm, const char *name, ViUInt16 *intfType, ViUInt16 *intfNum)
{
    return viParseRsrcEx(rm, name, intfType, intfNum, nullptr, nullptr, nullptr);
}

// Answers in two steps: the first switch serves every kind of handle, the second only instruments.
// The lock is held throughout because the session pointer leads into the table. The caller's
// buffer must fit the attribute: one, two or four bytes, or VI_FIND_BUFLEN for a text.
TMC_EXPORT ViStatus viGetAttribute(ViObject vi, ViAttr attr, void *value)
{
    Sessions &s = sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Session *session = find(s, vi);
    if (!session)
        return VI_ERROR_INV_OBJECT;
    if (!value)
        return VI_ERROR_INV_PARAMETER;
    // memcpy writes exactly the width of the type and asks for no alignment of the caller's
    // pointer.
    const auto u32 = [value](ViUInt32 v) { std::memcpy(value, &v, sizeof v); };
    const auto u16 = [value](ViUInt16 v) { std::memcpy(value, &v, sizeof v); };
    switch (attr) {
    case VI_ATTR_RSRC_MANF_NAME:
        copyName(static_cast<char *>(value), RQ_MANUFACTURER);
        return VI_SUCCESS;
    case VI_ATTR_RSRC_MANF_ID:
        u16(RQ_MANUFACTURER_ID);
        return VI_SUCCESS;
    case VI_ATTR_RSRC_SPEC_VERSION:
        u32(RQ_SPEC_VERSION);
        return VI_SUCCESS;
    case VI_ATTR_RSRC_IMPL_VERSION:
        u32(RQ_IMPL_VERSION);
        return VI_SUCCESS;
    default:
        break;
    }
    const Device *d = session->device.get();
    if (session->kind != Kind::Instr || !d)
        return VI_ERROR_NSUP_ATTR;
    switch (attr) {
    case VI_ATTR_TMO_VALUE:
        u32(d->timeoutMs);
        return VI_SUCCESS;
    case VI_ATTR_TERMCHAR:
        *static_cast<ViUInt8 *>(value) = d->termChar;
        return VI_SUCCESS;
    case VI_ATTR_TERMCHAR_EN:
        u16(d->termCharEnabled);
        return VI_SUCCESS;
    case VI_ATTR_SEND_END_EN:
        u16(d->sendEnd);
        return VI_SUCCESS;
    case VI_ATTR_RSRC_NAME:
        copyName(static_cast<char *>(value), d->resource);
        return VI_SUCCESS;
    case VI_ATTR_RSRC_CLASS:
        copyName(static_cast<char *>(value), "INSTR");
        return VI_SUCCESS;
    case VI_ATTR_INTF_TYPE:
        u16(VI_INTF_USB);
        return VI_SUCCESS;
    case VI_ATTR_INTF_NUM:
        u16(0);
        return VI_SUCCESS;
    default:
        return VI_ERROR_NSUP_ATTR;
    }
}

// Stores the setting in the device, then passes it to the driver under the io lock, so a change
// never falls into the middle of a transfer.
TMC_EXPORT ViStatus viSetAttribute(ViObject vi, ViAttr attr, ViAttrState value)
{
    const std::shared_ptr<Device> d = deviceOf(vi);
    if (!d) {
        Sessions &s = sessions();
        std::lock_guard<std::mutex> lock(s.mutex);
        // deviceOf gives null for two reasons; a handle that exists but is no instrument is told
        // apart from an unknown one here.
        return find(s, vi) ? VI_ERROR_NSUP_ATTR : VI_ERROR_INV_OBJECT;
    }
    std::lock_guard<std::mutex> io(d->io);
    int error = 0;
    switch (attr) {
    case VI_ATTR_TMO_VALUE:
        d->timeoutMs = ViUInt32(value);
        error = applyTimeout(*d);
        break;
    case VI_ATTR_TERMCHAR:
        // Checked before anything is stored, so a refused value leaves the old character in force.
        if (value > 0xFF)
            return VI_ERROR_NSUP_ATTR_STATE;
        d->termChar = ViUInt8(value);
        error = applyTermChar(*d);
        break;
    case VI_ATTR_TERMCHAR_EN:
        d->termCharEnabled = value != 0;
        error = applyTermChar(*d);
        break;
    case VI_ATTR_SEND_END_EN: {
        d->sendEnd = value != 0;
        __u8 eom = d->sendEnd ? 1 : 0;
        error = xioctl(d->fd, USBTMC_IOCTL_EOM_ENABLE, &eom);
        break;
    }
    default:
        return VI_ERROR_NSUP_ATTR;
    }
    // A device without term-char support, or a kernel without the ioctl, leaves the setting to this
    // library: the term char is then looked for at the end of each transfer.
    if (error == ENODEV)
        return VI_ERROR_CONN_LOST;
    return VI_SUCCESS;
}

// Looks only at the handle. The event type and mechanism have no effect, and any live handle
// succeeds, a manager or find list included.
TMC_EXPORT ViStatus viDisableEvent(ViSession vi, ViEventType, ViUInt16)
{
    Sessions &s = sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    return find(s, vi) ? VI_SUCCESS : VI_ERROR_INV_OBJECT;
}

TMC_EXPORT ViStatus viDiscardEvents(ViSession vi, ViEventType, ViUInt16)
{
    Sessions &s = sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    return find(s, vi) ? VI_SUCCESS : VI_ERROR_INV_OBJECT;
}

TMC_EXPORT ViStatus viStatusDesc(ViObject, ViStatus status, char *desc)
{
    if (!desc)
        return VI_ERROR_INV_PARAMETER;
    for (const StatusText &t : statusTexts) {
        if (t.status == status) {
            copyName(desc, t.text);
            return VI_SUCCESS;
        }
    }
    char text[64];
    // The unsigned cast prints a negative status as its 32-bit pattern, so -1 shows as 0xFFFFFFFF.
    std::snprintf(text, sizeof text, "Unknown status 0x%08X.", unsigned(status));
    copyName(desc, text);
    return VI_WARN_UNKNOWN_STATUS;
}
