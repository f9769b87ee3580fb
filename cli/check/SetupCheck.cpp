/*
 * Finds out why the panel does or does not list an instrument, and turns that into text, JSON and
 * one piece of advice. gather() does the probing: it asks VisaControl about the library, the
 * resource manager and the instruments, and on Linux also reads sysfs, the usbtmc nodes and the
 * udev rule folders. report() and toJson() work from the resulting Facts and touch no device, so
 * they can be run on facts made by hand. report() must come before toJson(), which copies its
 * lines, its count and its action.
 */
#include "SetupCheck.h"

#include "instrument/ReplyText.h"
#include "visa/VisaStatus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include "usbtmc/Sysfs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace check {

namespace {

// Used both to look for the rule and to name it in the report. udevAdvice spells the same name out
// again, so a new name has to be changed in both places.
const char *const ruleName = "70-rq4076-usbtmc.rules";

QString hex4(unsigned v)
{
    // Upper case is applied to the digits alone, so the prefix keeps its small x: 0x957 becomes
    // "0x0957" and 0x1a2b becomes "0x1A2B".
    return QStringLiteral("0x") + QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper();
}

QString status(ViStatus s)
{
    return QString::fromStdString(visa::describeStatus(s));
}

QString outcomeWord(VisaCandidate::Outcome o)
{
    // There is no default case, so a compiler that checks enum switches can point out a new
    // outcome that has no word yet.
    switch (o) {
    case VisaCandidate::NotPresent:
        return QStringLiteral("not present");
    case VisaCandidate::NotLoadable:
        return QStringLiteral("not loadable");
    case VisaCandidate::MissingFunction:
        return QStringLiteral("missing function");
    case VisaCandidate::Chosen:
        break;
    }
    return QStringLiteral("chosen");
}

// The one rule for "listed" that the report and the JSON share, so the two cannot disagree about
// an instrument.
bool listed(const InstrumentProbe &p)
{
    return p.answered;
}

#ifdef _WIN32
// The bits of the Windows DLL at `path`, or 0 when it is not one.
int dllBits(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header has to lie within the first 4096 bytes; a file whose header starts later gives 0,
    // like one that is no DLL at all.
    const auto machine = peMachine(bytes.substr(0, 4096));
    if (!machine)
        return 0;
    return *machine == 0x14C ? 32 : 64;
}

std::string systemFolder(UINT (*get)(LPWSTR, UINT))
{
    wchar_t dir[MAX_PATH];
    const UINT n = get(dir, MAX_PATH);
    // These Windows calls return 0 on failure and, when the buffer is too small, the size they
    // need. Both cases give an empty string, so the buffer is read only when it was filled.
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    return QString::fromWCharArray(dir, int(n)).toStdString();
}

UINT windowsFolder(LPWSTR buf, UINT size)
{
    return GetWindowsDirectoryW(buf, size);
}

// A VISA of the other bitness is what is installed: say so.
QString bitnessNote(const std::vector<VisaCandidate> &tried)
{
    const int ours = int(sizeof(void *) * 8);
    // A file that was found but would not load is the stronger evidence, so it is looked at before
    // the system folders. If its bitness is ours, or cannot be read, the load failed for some
    // other reason and the search goes on.
    for (const VisaCandidate &c : tried) {
        if (c.outcome == VisaCandidate::NotLoadable) {
            const int bits = dllBits(c.file);
            if (bits && bits != ours)
                return QStringLiteral("%1 is a %2-bit library; this panel is %3-bit and needs the %3-bit VISA.")
                    .arg(QString::fromStdString(c.file))
                    .arg(bits)
                    .arg(ours);
        }
    }
    // The other bitness's system folder: SysWOW64 holds the 32-bit DLLs; a 32-bit program reaches the
    // 64-bit System32 as Sysnative.
    const std::string other = ours == 64 ? systemFolder(GetSystemWow64DirectoryW)
                                         : systemFolder(windowsFolder) + "\\Sysnative";
    if (other.empty())
        return QString();
    // The file name is the same for both bitnesses; only the folder tells them apart.
    const std::string file = other + "\\visa32.dll";
    if (!QFileInfo::exists(QString::fromStdString(file)))
        return QString();
    return QStringLiteral("Only a %1-bit VISA is installed (%2); this panel is %3-bit and needs the %3-bit VISA.")
        .arg(ours == 64 ? 32 : 64)
        .arg(QString::fromStdString(file))
        .arg(ours);
}
#endif

#ifdef __linux__
QString rootPath(const std::string &root, const char *path)
{
    // A root of "/" is dropped because `path` already starts with a slash: "/" gives
    // "/sys/bus/usb/devices", while "/tmp/x" gives "/tmp/x/sys/bus/usb/devices".
    return QString::fromStdString(root == "/" ? std::string() : root) + QLatin1String(path);
}

// Gives no value when the file cannot be opened. Callers use that as an answer: a sysfs entry
// without the attribute is simply not what they look for.
std::optional<unsigned> hexFile(const QString &path, unsigned max)
{
    QFile f(path);
    if (!f.open(QFile::ReadOnly))
        return std::nullopt;
    return usbtmc::parseHexAttribute(f.read(64).toStdString(), max);
}

void gatherUsbtmc(Facts &facts)
{
    facts.onLinux = true;
    const std::string root = usbtmc::root();
    for (const usbtmc::Node &n : usbtmc::scanNodes(root)) {
        UsbtmcNode node;
        node.path = QString::fromStdString(n.devPath);
        node.vendor = n.resource.vendor;
        node.product = n.resource.product;
        node.serial = QString::fromStdString(n.resource.serial);
        // Opening the node sends nothing to the instrument.
        const int fd = ::open(n.devPath.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            node.accessible = true;
            ::close(fd);
        } else {
            // errno is turned into text at once, before another call can overwrite it.
            node.error = QString::fromLocal8Bit(std::strerror(errno));
        }
        facts.nodes.append(node);
    }
    // Test and Measurement interfaces (class 0xFE, subclass 3) that no driver holds.
    const QString devices = rootPath(root, "/sys/bus/usb/devices");
    for (const QString &name : QDir(devices).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString dir = devices + QLatin1Char('/') + name;
        // An empty optional is unequal to any number, so entries without these files, such as
        // whole devices and hubs, are passed over here too.
        if (hexFile(dir + "/bInterfaceClass", 0xFF) != 0xFEu || hexFile(dir + "/bInterfaceSubClass", 0xFF) != 3u)
            continue;
        // The kernel keeps a "driver" link in the interface's folder for as long as a driver is
        // bound to it.
        if (QFileInfo(dir + "/driver").isSymLink())
            continue;
        DetachedInterface d;
        d.name = name;
        // The vendor and product belong to the USB device, which is the parent of the interface's
        // folder. The entry listed here is a link, so it is resolved first; ".." then steps up
        // from the real folder and not from the bus's list of links.
        const QString device = QFileInfo(dir).canonicalFilePath() + "/..";
        // An ID that cannot be read becomes 0 and shows as 0x0000, so the interface is still
        // reported.
        d.vendor = hexFile(device + "/idVendor", 0xFFFF).value_or(0);
        d.product = hexFile(device + "/idProduct", 0xFFFF).value_or(0);
        facts.detached.append(d);
    }
    // The first folder that has the rule wins. /etc comes first, as it does for udev, where a file
    // there replaces one of the same name under /lib or /usr/lib.
    for (const char *dir : {"/etc/udev/rules.d/", "/lib/udev/rules.d/", "/usr/lib/udev/rules.d/"}) {
        const QString rule = rootPath(root, dir) + QLatin1String(ruleName);
        if (QFileInfo::exists(rule)) {
            facts.udevRule = rule;
            break;
        }
    }
}
#endif

const char *const udevAdvice =
    "install the panel's package, or copy 70-rq4076-usbtmc.rules (packaging/udev/ in the source) to "
    "/etc/udev/rules.d/ and run: sudo udevadm control --reload-rules && sudo udevadm trigger";

// Picks one piece of advice, the first that applies. The order follows the path to an instrument:
// library, resource manager, permission, then the instrument itself, since a later step cannot be
// judged while an earlier one fails. `r` must already hold the count of answering instruments.
QString action(const Facts &f, const Report &r)
{
    // One answering instrument is enough to end here, even if others failed; their lines in the
    // report still say why.
    if (r.answering > 0)
        return QStringLiteral("nothing: the panel lists %1 instrument%2.").arg(r.answering).arg(r.answering == 1 ? "" : "s");
    if (!f.libraryLoaded) {
        if (!f.bitnessNote.isEmpty())
            return QStringLiteral("install the %1-bit VISA library.").arg(sizeof(void *) * 8);
        if (f.onLinux)
            return QStringLiteral("install a VISA library, or the panel's package, which brings its own VISA for "
                                  "usbtmc instruments.");
        return QStringLiteral("install a VISA library (the %1-bit one).").arg(sizeof(void *) * 8);
    }
    if (!f.managerOpened)
        return QStringLiteral("repair or reinstall the VISA library: its resource manager does not open.");
    // The flags are collected over all instruments before any is tested, so the advice depends on
    // which troubles occur and not on the order of the search. A busy instrument sets both `busy`
    // and `closed`, because its status is negative; `closed` is therefore tested after the more
    // exact causes.
    bool busy = false, denied = false, silent = false, closed = false;
    for (const InstrumentProbe &p : f.instruments) {
        busy = busy || p.openStatus == visa::VI_ERROR_RSRC_BUSY;
        denied = denied || p.openStatus == visa::VI_ERROR_NPERMISSION;
        closed = closed || p.openStatus < 0;
        silent = silent || (p.openStatus >= 0 && !p.answered);
    }
    // A node this user cannot open counts even when VISA reported no instrument, so an empty
    // search can still lead to the permission advice.
    bool nodeDenied = false;
    for (const UsbtmcNode &n : f.nodes)
        nodeDenied = nodeDenied || !n.accessible;
    if (denied || nodeDenied) {
        // With the rule in place, what remains is to have it applied, which happens when the
        // device appears again. Without it, replugging alone would change nothing, so the advice
        // starts with installing the rule.
        if (!f.udevRule.isEmpty())
            return QStringLiteral("unplug the switch and plug it in again (or log in again): the udev rule is "
                                  "installed but this user cannot open the instrument yet.");
        return QStringLiteral("let this user open the instrument: ") + QLatin1String(udevAdvice) +
               QStringLiteral("; then replug the switch.");
    }
    if (busy)
        return QStringLiteral("close the other program that holds the instrument, then start the panel again.");
    if (silent)
        return QStringLiteral("power the switch off and on: it opens but does not answer \"*IDN?\".");
    if (closed)
        return QStringLiteral("unplug the switch and plug it in again: VISA cannot open it.");
    // Reached only when no probed instrument had trouble and every node could be opened, so a
    // detached interface is the remaining sign of a connected switch.
    if (!f.detached.isEmpty())
        return QStringLiteral("unplug the switch and plug it in again: another program detached the kernel's "
                              "usbtmc driver from it.");
    return QStringLiteral("connect the switch and power it on: VISA sees no USB instrument.");
}

} // namespace

// Reads the machine field of a Windows executable's header, or gives nothing when the bytes are
// too short or lack either signature. It works on bytes alone and so needs no Windows.
std::optional<std::uint16_t> peMachine(const std::string &bytes)
{
    // Little-endian: the bytes 64 86 give 0x8664. The casts to an unsigned byte stop a char of
    // 0x80 or more from being sign-extended over the other half. The caller must make sure that at
    // + 1 is inside the string.
    auto u16 = [&](size_t at) { return std::uint16_t(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8); };
    // The minimum of 0x40 bytes covers the four-byte offset read next, at 0x3C to 0x3F.
    if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z')
        return std::nullopt;
    const std::uint32_t pe = std::uint32_t(u16(0x3C)) | std::uint32_t(u16(0x3E)) << 16;
    // The first test keeps the unsigned subtraction from wrapping round. Six bytes are needed:
    // four of signature and two of machine. The signature is built with its length, because it
    // holds zero bytes at which a plain C string would end.
    if (pe > bytes.size() || bytes.size() - pe < 6 || bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
        return std::nullopt;
    return u16(pe + 4);
}

// Collects everything and judges nothing. Without a library the VISA fields keep their defaults,
// but the usbtmc part is still filled in, so a missing library does not hide a connected switch.
Facts gather()
{
    Facts f;
    VisaControl control;
    f.candidates = control.visaLibrary().tried();
    f.libraryLoaded = control.visaLibrary().isLoaded();
#ifdef _WIN32
    if (!f.libraryLoaded)
        f.bitnessNote = bitnessNote(f.candidates);
#endif
    if (f.libraryLoaded) {
        QStringList lines;
        ViStatus failure = 0;
        const int result = control.survey(lines, f.instruments, failure);
        // The single `failure` code belongs to whichever step failed, so the result decides which
        // field takes it. `searched` means that the search was tried; a failed one shows in
        // searchStatus.
        f.managerOpened = result != VisaControl::NoResourceManager;
        f.searched = f.managerOpened;
        if (result == VisaControl::NoResourceManager)
            f.managerStatus = failure;
        else if (result == VisaControl::SearchFailed)
            f.searchStatus = failure;
    }
#ifdef __linux__
    gatherUsbtmc(f);
#endif
    return f;
}

// Writes the findings in the order they depend on each other and counts the answering instruments
// on the way. A section whose step was never reached is left out, so a missing line does not read
// as a failure.
Report report(const Facts &f)
{
    Report r;
    r.lines << QStringLiteral("VISA library");
    for (const VisaCandidate &c : f.candidates) {
        const QString file = QString::fromStdString(c.file);
        const QString detail = QString::fromStdString(c.detail);
        switch (c.outcome) {
        case VisaCandidate::NotPresent:
            r.lines << QStringLiteral("  %1: not present").arg(file);
            break;
        case VisaCandidate::NotLoadable:
            r.lines << QStringLiteral("  %1: present but not loadable: %2").arg(file, detail);
            break;
        case VisaCandidate::MissingFunction:
            r.lines << QStringLiteral("  %1: loaded, but it has no %2").arg(file, detail);
            break;
        case VisaCandidate::Chosen:
            r.lines << QStringLiteral("  %1: chosen").arg(file);
            break;
        }
    }
    if (f.candidates.empty())
        r.lines << QStringLiteral("  no file to try");
    if (!f.bitnessNote.isEmpty())
        r.lines << QStringLiteral("  ") + f.bitnessNote;

    if (f.libraryLoaded) {
        r.lines << (f.managerOpened ? QStringLiteral("Resource manager: opened")
                                    : QStringLiteral("Resource manager: cannot be opened: ") + status(f.managerStatus));
    }
    if (f.searched) {
        // VISA reports an empty search as an error code of its own. It is grouped with a
        // successful search that gave no instruments, so having nothing connected does not read as
        // a failed search.
        if (f.searchStatus == visa::VI_ERROR_RSRC_NFOUND || (f.searchStatus >= 0 && f.instruments.isEmpty()))
            r.lines << QStringLiteral("USB instruments (USB?*INSTR): none found");
        else if (f.searchStatus < 0)
            r.lines << QStringLiteral("USB instruments (USB?*INSTR): the search failed: ") + status(f.searchStatus);
        else
            r.lines << QStringLiteral("USB instruments (USB?*INSTR): %1 found").arg(f.instruments.size());
        for (const InstrumentProbe &p : f.instruments) {
            if (p.openStatus < 0)
                r.lines << QStringLiteral("  %1: cannot be opened: %2; not listed").arg(p.resource, status(p.openStatus));
            else if (!p.answered)
                r.lines << QStringLiteral("  %1: opened, but no answer to \"*IDN?\": %2; not listed")
                               .arg(p.resource, status(p.ioStatus));
            else
                r.lines << QStringLiteral("  %1: opened, \"*IDN?\" answers \"%2\"; listed")
                               .arg(p.resource, reply::identificationLine(p.replyText));
            if (listed(p))
                ++r.answering;
        }
    }

    if (f.onLinux) {
        r.lines << QStringLiteral("usbtmc nodes (the kernel's driver)");
        if (f.nodes.isEmpty())
            r.lines << QStringLiteral("  none");
        for (const UsbtmcNode &n : f.nodes) {
            const QString what = QStringLiteral("  %1: vendor %2, product %3, serial %4: ")
                                     .arg(n.path, hex4(n.vendor), hex4(n.product), n.serial);
            r.lines << what + (n.accessible ? QStringLiteral("this user may read and write it")
                                            : QStringLiteral("this user may not open it (%1)").arg(n.error));
        }
        for (const DetachedInterface &d : f.detached)
            r.lines << QStringLiteral("  USB Test and Measurement interface %1 (vendor %2, product %3) has no driver "
                                      "bound: another program detached it; replug the instrument")
                           .arg(d.name, hex4(d.vendor), hex4(d.product));
        r.lines << (f.udevRule.isEmpty() ? QStringLiteral("udev rule %1: not installed").arg(ruleName)
                                         : QStringLiteral("udev rule %1: installed (%2)").arg(ruleName, f.udevRule));
    }
    // Has to come last: action() reads r.answering, which is complete only after the instrument
    // loop.
    r.action = action(f, r);
    return r;
}

// The same findings for programs. Keys that do not apply are left out: "resourceManager" needs a
// loaded library and "usbtmc" needs Linux, so a reader must test for them.
QJsonObject toJson(const Facts &f, const Report &r)
{
    QJsonArray candidates;
    for (const VisaCandidate &c : f.candidates)
        candidates.append(QJsonObject{{"file", QString::fromStdString(c.file)},
                                      {"result", outcomeWord(c.outcome)},
                                      {"detail", QString::fromStdString(c.detail)}});
    QJsonObject library{{"candidates", candidates}, {"loaded", f.libraryLoaded}};
    if (!f.bitnessNote.isEmpty())
        library.insert("bitness", f.bitnessNote);
    QJsonArray instruments;
    for (const InstrumentProbe &p : f.instruments) {
        QJsonObject o{{"resource", p.resource}, {"opened", p.openStatus >= 0}, {"answered", p.answered},
                      {"listed", listed(p)}};
        // Each instrument gets either "status" or "idn", never both: the opening error, the error
        // of the exchange, or the identification.
        if (p.openStatus < 0)
            o.insert("status", status(p.openStatus));
        else if (!p.answered)
            o.insert("status", status(p.ioStatus));
        else
            o.insert("idn", reply::identificationLine(p.replyText));
        instruments.append(o);
    }
    QJsonObject o{{"library", library}, {"instruments", instruments}, {"answering", r.answering},
                  {"action", r.action}, {"report", QJsonArray::fromStringList(r.lines)}};
    if (f.libraryLoaded) {
        QJsonObject manager{{"opened", f.managerOpened}};
        if (!f.managerOpened)
            manager.insert("status", status(f.managerStatus));
        o.insert("resourceManager", manager);
    }
    if (f.onLinux) {
        QJsonArray nodes, detached;
        // The IDs are plain numbers here, unlike the hexadecimal text of the report: 0x4076
        // appears as 16502. They are cast because QJsonValue has no constructor for unsigned.
        for (const UsbtmcNode &n : f.nodes)
            nodes.append(QJsonObject{{"node", n.path}, {"vendor", int(n.vendor)}, {"product", int(n.product)},
                                     {"serial", n.serial}, {"accessible", n.accessible}, {"error", n.error}});
        for (const DetachedInterface &d : f.detached)
            detached.append(QJsonObject{{"interface", d.name}, {"vendor", int(d.vendor)}, {"product", int(d.product)}});
        o.insert("usbtmc", QJsonObject{{"nodes", nodes}, {"detached", detached}, {"udevRule", f.udevRule}});
    }
    return o;
}

} // namespace check
