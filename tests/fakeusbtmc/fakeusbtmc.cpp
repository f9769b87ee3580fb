// A fake for the kernel's usbtmc driver: serves /dev/usbtmcN nodes through FUSE (read, write and the
// driver's ioctls with their real numbers) beside a sysfs tree of regular files and links, all under
// one root. Behind each node is a scripted RF switch.
//
//   fakeusbtmc <root> <script>      runs until SIGTERM or SIGINT; <root>/dev/log exists once ready
//
// Script (one node per [usbtmcN] section):
//   vendor = 1a2b          product = 4076        serial = SN0001 (omit for none)    interface = 0
//   idn = RQ Switches RQ4076-A SN0001 1.0        position = PORT1
//   transfer = 8           at most this many bytes per read() (the reply is split over transfers)
//   late = *IDN?           replies to this command arrive only after late-ms (default 400)
//   bad-header = SWITCH:STATE?   the read after this command returns 0 bytes without EOM
//   kernel = old           no MSG_IN_ATTR, AUTO_ABORT, CONFIG_TERMCHAR (EBADRQC); a read() returns
//                          the whole message, as kernels before 4.20 did
//   permission = none      open() fails with EACCES
//   abort = fails          USBTMC_IOCTL_ABORT_BULK_IN fails with EPIPE (the device does not take it)
//   unplug-after-transfers = 1   the node is unplugged after this many transfers (ENODEV from then on)
//   driver = none          the interface has no driver bound (another tool detached it): no node
// Control: writing "unplug usbtmcN" to <root>/dev/control unplugs a node.
// Log: <root>/dev/log has one line per open, write, read, ioctl and close.

#define FUSE_USE_VERSION 35
#include "sim/Escape.h"

#include <fuse3/fuse.h>
#include <linux/usb/tmc.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

struct Node
{
    std::string name;
    std::string vendor = "1a2b", product = "4076", serial, interface = "00";
    std::string idn = "RQ Switches RQ4076-A SN0001 1.0";
    std::string position = "OFF";
    size_t transfer = 4096;
    std::string late;
    unsigned lateMs = 400;
    std::string badHeader;
    bool oldKernel = false;
    bool noPermission = false;
    bool abortFails = false;
    bool detached = false; // the interface is there, with no driver bound: no node
    long unplugAfterTransfers = -1;

    // Run time.
    bool present = true;
    unsigned timeoutMs = 5000;
    std::string queue;       // the reply being read
    bool replyReady = false; // a reply (possibly empty) waits
    bool badHeaderNext = false;
    Clock::time_point lateAt; // a late reply arrives then
    std::string lateReply;
    bool latePending = false;
    unsigned char lastAttr = 0;
    long transfers = 0;
};

struct Fake
{
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Node> nodes;
    std::string log;
    std::string root;
};

Fake fake;

void logLine(const std::string &line)
{
    fake.log += line + "\n";
}

std::string trim(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    const size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

void readScript(const std::string &file)
{
    std::ifstream in(file);
    std::string line;
    Node *node = nullptr;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            const std::string name = line.substr(1, line.size() - 2);
            node = &fake.nodes[name];
            node->name = name;
            continue;
        }
        const size_t eq = line.find('=');
        if (!node || eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (key == "vendor")
            node->vendor = value;
        else if (key == "product")
            node->product = value;
        else if (key == "serial")
            node->serial = value;
        else if (key == "interface")
            node->interface = value;
        else if (key == "idn")
            node->idn = value;
        else if (key == "position")
            node->position = value;
        else if (key == "transfer")
            node->transfer = std::max<size_t>(1, std::stoul(value));
        else if (key == "late")
            node->late = value;
        else if (key == "late-ms")
            node->lateMs = unsigned(std::stoul(value));
        else if (key == "bad-header")
            node->badHeader = value;
        else if (key == "kernel")
            node->oldKernel = value == "old";
        else if (key == "permission")
            node->noPermission = value == "none";
        else if (key == "abort")
            node->abortFails = value == "fails";
        else if (key == "driver")
            node->detached = value == "none";
        else if (key == "unplug-after-transfers")
            node->unplugAfterTransfers = std::stol(value);
    }
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// sys/class/usbmisc/usbtmcN -> ../../devices/fake/usbK/K-1/K-1:1.I/usbmisc/usbtmcN, as the kernel lays it
// out; sys/bus/usb/devices/K-1:1.I -> the interface, which names its class (Test and Measurement) and
// links its driver.
void makeSysfs()
{
    const std::string sys = fake.root + "/sys";
    std::filesystem::create_directories(sys + "/class/usbmisc");
    std::filesystem::create_directories(sys + "/bus/usb/devices");
    std::filesystem::create_directories(sys + "/bus/usb/drivers/usbtmc");
    int k = 1;
    for (auto &entry : fake.nodes) {
        Node &n = entry.second;
        const std::string usbDev = "devices/fake/usb" + std::to_string(k) + "/" + std::to_string(k) + "-1";
        const std::string intfName =
            std::to_string(k) + "-1:1." + std::to_string(std::stoi(n.interface, nullptr, 16));
        const std::string intf = usbDev + "/" + intfName;
        const std::string misc = intf + "/usbmisc/" + n.name;
        std::filesystem::create_directories(sys + "/" + intf);
        writeFile(sys + "/" + usbDev + "/idVendor", n.vendor + "\n");
        writeFile(sys + "/" + usbDev + "/idProduct", n.product + "\n");
        if (!n.serial.empty())
            writeFile(sys + "/" + usbDev + "/serial", n.serial + "\n");
        writeFile(sys + "/" + intf + "/bInterfaceNumber", n.interface + "\n");
        writeFile(sys + "/" + intf + "/bInterfaceClass", "fe\n");
        writeFile(sys + "/" + intf + "/bInterfaceSubClass", "03\n");
        symlink(("../../../" + intf).c_str(), (sys + "/bus/usb/devices/" + intfName).c_str());
        ++k;
        if (n.detached) {
            n.present = false;
            continue;
        }
        std::filesystem::create_directories(sys + "/" + misc);
        symlink("../../../../../bus/usb/drivers/usbtmc", (sys + "/" + intf + "/driver").c_str());
        symlink(("../../../" + intfName).c_str(), (sys + "/" + misc + "/device").c_str());
        symlink(("../../" + misc).c_str(), (sys + "/class/usbmisc/" + n.name).c_str());
    }
}

void unplug(Node &n)
{
    if (!n.present)
        return;
    n.present = false;
    unlink((fake.root + "/sys/class/usbmisc/" + n.name).c_str());
    logLine("unplug " + n.name);
    fake.changed.notify_all();
}

Node *nodeAt(const char *path)
{
    const auto it = fake.nodes.find(path + 1);
    return it == fake.nodes.end() ? nullptr : &it->second;
}

// The switch behind the node answers its commands.
void execute(Node &n, const std::string &message)
{
    std::string cmd = message;
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r'))
        cmd.pop_back();
    std::string reply;
    bool answers = false;
    if (cmd == "*IDN?") {
        reply = n.idn + "\n";
        answers = true;
    } else if (cmd == "SWITCH:STATE?") {
        reply = n.position + "\n";
        answers = true;
    } else if (cmd.rfind("SWITCH:STATE ", 0) == 0) {
        const std::string p = cmd.substr(13);
        if (p == "OFF" || p == "PORT1" || p == "PORT2")
            n.position = p;
    }
    if (!answers)
        return;
    if (!n.late.empty() && cmd == n.late) {
        n.lateReply = reply;
        n.latePending = true;
        n.lateAt = Clock::now() + std::chrono::milliseconds(n.lateMs);
        return;
    }
    n.queue = reply;
    n.replyReady = true;
    n.badHeaderNext = !n.badHeader.empty() && cmd == n.badHeader;
    if (n.badHeaderNext)
        n.badHeader.clear(); // a glitch, once
}

int fsGetattr(const char *path, struct stat *st, fuse_file_info *)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    std::memset(st, 0, sizeof *st);
    const std::string p = path;
    if (p == "/") {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (p == "/log" || p == "/control") {
        st->st_mode = S_IFREG | (p == "/log" ? 0444 : 0222);
        st->st_size = p == "/log" ? off_t(fake.log.size()) : 0;
        st->st_nlink = 1;
        return 0;
    }
    const Node *n = nodeAt(path);
    if (!n || !n->present)
        return -ENOENT;
    st->st_mode = S_IFREG | (n->noPermission ? 0600 : 0666);
    st->st_nlink = 1;
    return 0;
}

int fsReaddir(const char *, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "log", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "control", nullptr, 0, fuse_fill_dir_flags(0));
    for (const auto &e : fake.nodes)
        if (e.second.present)
            fill(buf, e.first.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int fsOpen(const char *path, fuse_file_info *fi)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    fi->direct_io = 1;
    fi->nonseekable = 1;
    const std::string p = path;
    if (p == "/log" || p == "/control")
        return 0;
    Node *n = nodeAt(path);
    if (!n || !n->present)
        return -ENOENT;
    if (n->noPermission) {
        logLine("open " + n->name + " -> EACCES");
        return -EACCES;
    }
    logLine("open " + n->name);
    return 0;
}

int fsRelease(const char *path, fuse_file_info *)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    if (Node *n = nodeAt(path))
        logLine("close " + n->name);
    return 0;
}

int fsTruncate(const char *, off_t, fuse_file_info *)
{
    return 0;
}

int fsWrite(const char *path, const char *data, size_t size, off_t, fuse_file_info *)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    const std::string text(data, size);
    if (std::string(path) == "/control") {
        std::istringstream in(text);
        std::string verb, name;
        in >> verb >> name;
        if (verb == "unplug" && fake.nodes.count(name))
            unplug(fake.nodes[name]);
        return int(size);
    }
    Node *n = nodeAt(path);
    if (!n)
        return -ENOENT;
    if (!n->present)
        return -ENODEV;
    logLine("write " + n->name + " \"" + sim::escape(text) + "\"");
    execute(*n, text);
    fake.changed.notify_all();
    return int(size);
}

int fsRead(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *)
{
    std::unique_lock<std::mutex> lock(fake.mutex);
    if (std::string(path) == "/log") {
        if (size_t(offset) >= fake.log.size())
            return 0;
        const size_t n = std::min(size, fake.log.size() - size_t(offset));
        std::memcpy(buf, fake.log.data() + offset, n);
        return int(n);
    }
    Node *n = nodeAt(path);
    if (!n)
        return -ENOENT;
    const auto deadline = Clock::now() + std::chrono::milliseconds(n->timeoutMs);
    for (;;) {
        if (!n->present) {
            logLine("read " + n->name + " -> ENODEV");
            return -ENODEV;
        }
        if (n->latePending && Clock::now() >= n->lateAt) {
            n->queue += n->lateReply;
            n->replyReady = true;
            n->latePending = false;
        }
        if (n->replyReady)
            break;
        if (Clock::now() >= deadline) {
            logLine("read " + n->name + " -> ETIMEDOUT");
            return -ETIMEDOUT;
        }
        auto wake = deadline;
        if (n->latePending)
            wake = std::min(wake, n->lateAt);
        fake.changed.wait_until(lock, wake);
    }
    if (n->badHeaderNext) {
        n->badHeaderNext = false;
        n->replyReady = false;
        n->queue.clear();
        n->lastAttr = 0;
        logLine("read " + n->name + " 0 bad-header");
        return 0;
    }
    size_t count = std::min({size, n->queue.size(), n->oldKernel ? size : n->transfer});
    std::memcpy(buf, n->queue.data(), count);
    n->queue.erase(0, count);
    const bool eom = n->queue.empty();
    if (eom)
        n->replyReady = false;
    n->lastAttr = eom ? 0x01 : 0x00;
    logLine("read " + n->name + " " + std::to_string(count) + (eom ? " eom" : ""));
    if (n->unplugAfterTransfers >= 0 && ++n->transfers >= n->unplugAfterTransfers)
        unplug(*n);
    return int(count);
}

int fsIoctl(const char *path, unsigned int cmd, void *, fuse_file_info *, unsigned int, void *data)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    Node *n = nodeAt(path);
    if (!n)
        return -ENOTTY;
    if (!n->present)
        return -ENODEV;
    const auto said = [n](const std::string &what, int result) {
        logLine("ioctl " + n->name + " " + what +
                (result ? " -> " + std::string(strerrorname_np(-result)) : ""));
        return result;
    };
    switch (cmd) {
    case USBTMC_IOCTL_SET_TIMEOUT: {
        __u32 ms;
        std::memcpy(&ms, data, sizeof ms);
        if (ms < 100)
            return said("SET_TIMEOUT " + std::to_string(ms), -EINVAL);
        n->timeoutMs = ms;
        return said("SET_TIMEOUT " + std::to_string(ms), 0);
    }
    case USBTMC_IOCTL_GET_TIMEOUT:
        std::memcpy(data, &n->timeoutMs, sizeof(__u32));
        return 0;
    case USBTMC_IOCTL_MSG_IN_ATTR:
        if (n->oldKernel)
            return -EBADRQC;
        *static_cast<__u8 *>(data) = n->lastAttr;
        return 0;
    case USBTMC_IOCTL_AUTO_ABORT:
    case USBTMC_IOCTL_CONFIG_TERMCHAR:
        if (n->oldKernel)
            return said(cmd == USBTMC_IOCTL_AUTO_ABORT ? "AUTO_ABORT" : "CONFIG_TERMCHAR", -EBADRQC);
        // This switch does not announce term-char support.
        return said(cmd == USBTMC_IOCTL_AUTO_ABORT ? "AUTO_ABORT" : "CONFIG_TERMCHAR",
                    cmd == USBTMC_IOCTL_AUTO_ABORT ? 0 : -EINVAL);
    case USBTMC_IOCTL_EOM_ENABLE:
        return said("EOM_ENABLE " + std::to_string(*static_cast<__u8 *>(data)), 0);
    case USBTMC_IOCTL_ABORT_BULK_IN:
        if (n->abortFails)
            return said("ABORT_BULK_IN", -EPIPE);
        [[fallthrough]];
    case USBTMC_IOCTL_CLEAR:
        n->queue.clear();
        n->replyReady = false;
        n->latePending = false;
        return said(cmd == USBTMC_IOCTL_CLEAR ? "CLEAR" : "ABORT_BULK_IN", 0);
    case USBTMC_IOCTL_ABORT_BULK_OUT:
        return said("ABORT_BULK_OUT", 0);
    default:
        return said("unknown " + std::to_string(cmd), -ENOTTY);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fakeusbtmc <root> <script>\n");
        return 2;
    }
    fake.root = argv[1];
    readScript(argv[2]);
    makeSysfs();
    const std::string dev = fake.root + "/dev";
    mkdir(dev.c_str(), 0755);

    fuse_operations ops{};
    ops.getattr = fsGetattr;
    ops.readdir = fsReaddir;
    ops.open = fsOpen;
    ops.release = fsRelease;
    ops.truncate = fsTruncate;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.ioctl = fsIoctl;

    // No attribute or name caching: an unplug shows at once.
    char *args[] = {argv[0], const_cast<char *>("-oattr_timeout=0,entry_timeout=0,negative_timeout=0"),
                    nullptr};
    fuse_args fargs = FUSE_ARGS_INIT(2, args);
    fuse *f = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    if (!f || fuse_mount(f, dev.c_str()) != 0) {
        std::fprintf(stderr, "fakeusbtmc: cannot mount %s\n", dev.c_str());
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(f));
    fuse_loop_config *config = fuse_loop_cfg_create();
    const int status = fuse_loop_mt(f, config);
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    fuse_destroy(f);
    fuse_opt_free_args(&fargs);
    return status == 0 ? 0 : 1;
}
