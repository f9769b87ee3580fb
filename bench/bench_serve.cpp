// Round trips through `rq4076 serve` with plain POSIX sockets, so that what is measured is the server:
//   bench_serve rtt COUNT RAW_PORT VXI11_PORT HISLIP_PORT [SERVER_PID]
//       the median round trip of "*IDN?" over each protocol, and of the same request's bytes through a
//       bare echo server in a process of this program's, with the same client code, and the median of
//       the ratios of batches taken in turns: "<protocol> <server ns> <echo ns> <ratio>". Given the
//       server's pid, the server and the echo share one processor and the client has another.
//   bench_serve load CLIENTS QUERIES RAW_PORT VXI11_PORT HISLIP_PORT
//       CLIENTS connections at once (VXI-11, HiSLIP and raw in turn), each QUERIES queries alternating
//       "*IDN?" and "SWITCH:STATE?", every reply checked: "queries N seconds S p50_ns P p99_ns P wrong W"
// Exit status 1 on a broken connection or a wrong reply.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::string;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string &why)
{
    throw std::runtime_error(why);
}

int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        fail("cannot connect to port " + std::to_string(port));
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void sendAll(int fd, const Bytes &b)
{
    size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            fail("send failed");
        done += size_t(n);
    }
}

Bytes receiveExactly(int fd, size_t size)
{
    Bytes b(size, '\0');
    size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(fd, &b[done], size - done, 0);
        if (n <= 0)
            fail("connection closed");
        done += size_t(n);
    }
    return b;
}

void put32(Bytes &b, uint32_t v)
{
    const char c[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    b.append(c, 4);
}

void put64(Bytes &b, uint64_t v)
{
    put32(b, uint32_t(v >> 32));
    put32(b, uint32_t(v));
}

uint32_t get32(const Bytes &b, size_t at)
{
    if (at + 4 > b.size())
        fail("short message");
    const auto *u = reinterpret_cast<const unsigned char *>(b.data() + at);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
}

// A client of one protocol: the request bytes of a query, and the query's round trip.
class Client
{
public:
    virtual ~Client() { close(fd); }
    virtual Bytes request(const Bytes &message) = 0;
    virtual Bytes query(const Bytes &message) = 0;

protected:
    int fd = -1;
};

class Raw : public Client
{
public:
    explicit Raw(int port) { fd = connectTo(port); }
    Bytes request(const Bytes &message) override { return message; }
    Bytes query(const Bytes &message) override
    {
        sendAll(fd, message);
        for (;;) {
            const size_t end = pending.find('\n');
            if (end != Bytes::npos) {
                Bytes line = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                fail("raw connection closed");
            pending.append(chunk, size_t(n));
        }
    }

private:
    Bytes pending;
};

class Vxi11 : public Client
{
public:
    explicit Vxi11(int port)
    {
        fd = connectTo(port);
        Bytes args;
        put32(args, 1);
        put32(args, 0);
        put32(args, 0);
        opaque(args, "inst0");
        const Bytes reply = call(10, args);
        if (get32(reply, 0) != 0)
            fail("create_link failed");
        lid = get32(reply, 4);
    }
    Bytes request(const Bytes &message) override { return record(11, writeArgs(message)); }
    Bytes query(const Bytes &message) override
    {
        Bytes reply = call(11, writeArgs(message));
        if (get32(reply, 0) != 0)
            fail("device_write error " + std::to_string(get32(reply, 0)));
        Bytes args;
        for (uint32_t v : {lid, 1024u, 2000u, 0u, 0u, 0u})
            put32(args, v);
        reply = call(12, args);
        if (get32(reply, 0) != 0)
            fail("device_read error " + std::to_string(get32(reply, 0)));
        return reply.substr(12, get32(reply, 8));
    }

private:
    static void opaque(Bytes &b, const Bytes &data)
    {
        put32(b, uint32_t(data.size()));
        b += data;
        b.append((4 - data.size() % 4) % 4, '\0');
    }
    Bytes writeArgs(const Bytes &message) const
    {
        Bytes args;
        for (uint32_t v : {lid, 2000u, 0u, 0x08u})
            put32(args, v);
        opaque(args, message);
        return args;
    }
    Bytes record(uint32_t procedure, const Bytes &args)
    {
        Bytes body;
        for (uint32_t v : {++xid, 0u, 2u, 395183u, 1u, procedure, 0u, 0u, 0u, 0u})
            put32(body, v);
        body += args;
        Bytes r;
        put32(r, 0x80000000u | uint32_t(body.size()));
        return r + body;
    }
    Bytes call(uint32_t procedure, const Bytes &args)
    {
        sendAll(fd, record(procedure, args));
        Bytes reply;
        for (;;) {
            const uint32_t mark = get32(receiveExactly(fd, 4), 0);
            if ((mark & 0x7FFFFFFF) > (1u << 20))
                fail("record too large");
            reply += receiveExactly(fd, mark & 0x7FFFFFFF);
            if (mark & 0x80000000u)
                break;
        }
        if (get32(reply, 0) != xid || get32(reply, 4) != 1 || get32(reply, 8) != 0 || get32(reply, 20) != 0)
            fail("RPC call not accepted");
        return reply.substr(24);
    }
    uint32_t xid = 0;
    uint32_t lid = 0;
};

class Hislip : public Client
{
public:
    explicit Hislip(int port)
    {
        fd = connectTo(port);
        sendAll(fd, message(0, 0, 0x0101u << 16 | 0x5A5A, "hislip0"));
        const Header init = receive(fd);
        if (init.type != 1)
            fail("no InitializeResponse");
        async = connectTo(port);
        sendAll(async, message(17, 0, init.parameter & 0xFFFF, {}));
        if (receive(async).type != 18)
            fail("no AsyncInitializeResponse");
    }
    ~Hislip() override { close(async); }
    Bytes request(const Bytes &data) override { return message(7, 0, id, data); }
    Bytes query(const Bytes &data) override
    {
        sendAll(fd, message(7, 0, id, data));
        Bytes reply;
        for (;;) {
            const Header h = receive(fd);
            if ((h.type != 6 && h.type != 7) || h.parameter != id)
                fail("not the reply to this message");
            reply += h.payload;
            if (h.type == 7)
                break;
        }
        id += 2;
        return reply;
    }

private:
    struct Header
    {
        int type;
        uint32_t parameter;
        Bytes payload;
    };
    static Bytes message(int type, int control, uint32_t parameter, const Bytes &payload)
    {
        Bytes b = {'H', 'S', char(type), char(control)};
        put32(b, parameter);
        put64(b, payload.size());
        return b + payload;
    }
    static Header receive(int from)
    {
        const Bytes h = receiveExactly(from, 16);
        if (h.compare(0, 2, "HS") != 0)
            fail("no HS prologue");
        const uint64_t length = uint64_t(get32(h, 8)) << 32 | get32(h, 12);
        if (h[2] == 2 || length > (1u << 20))
            fail("FatalError or an oversized reply");
        return {h[2], get32(h, 4), receiveExactly(from, size_t(length))};
    }
    int async = -1;
    uint32_t id = 0xFFFFFF00u;
};

std::unique_ptr<Client> makeClient(const std::string &protocol, int port)
{
    if (protocol == "raw")
        return std::make_unique<Raw>(port);
    if (protocol == "vxi11")
        return std::make_unique<Vxi11>(port);
    return std::make_unique<Hislip>(port);
}

// A bare echo server on a free loopback port, one connection at a time, in a process of its own as the
// server is.
class Echo
{
public:
    Echo()
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), size) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &size) != 0)
            fail("echo server");
        port = ntohs(a.sin_port);
        child = fork();
        if (child < 0)
            fail("fork");
        if (child == 0) {
            for (;;) {
                const int c = accept(listener, nullptr, nullptr);
                if (c < 0)
                    _exit(0);
                char buffer[65536];
                ssize_t n;
                while ((n = recv(c, buffer, sizeof buffer, 0)) > 0)
                    if (send(c, buffer, size_t(n), MSG_NOSIGNAL) != n)
                        break;
                close(c);
            }
        }
        close(listener);
    }
    ~Echo()
    {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    int port = 0;

private:
    pid_t child = -1;
};

int64_t nanoseconds(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

int64_t percentile(std::vector<int64_t> &v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

bool rightReply(const Bytes &query, const Bytes &reply)
{
    if (query == "*IDN?\n")
        return reply.compare(0, 12, "RQ Switches ") == 0 && reply.back() == '\n';
    return reply == "OFF\n" || reply == "PORT1\n" || reply == "PORT2\n";
}

// Pins a process to one processor; false when there are not two to choose from.
bool pin(pid_t pid, bool last)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return false;
    int cpu = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed) && (cpu < 0 || last))
            cpu = i;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(pid, sizeof one, &one) == 0;
}

int roundTrips(int count, const int ports[3], pid_t serverPid)
{
    // The echo's process inherits the pinning it is started with.
    const bool pinned = serverPid > 0 && pin(serverPid, true) && pin(0, true);
    Echo echo;
    if (pinned)
        pin(0, false);
    const char *names[] = {"raw", "vxi11", "hislip"};
    const Bytes query = "*IDN?\n";
    for (int p = 0; p < 3; ++p) {
        std::unique_ptr<Client> server = makeClient(names[p], ports[p]);
        // The echo is sent the request's own bytes and returns as many.
        const int echoFd = connectTo(echo.port);
        const Bytes bytes = server->request(query);
        std::vector<int64_t> viaServer, viaEcho;
        std::vector<double> ratios;
        // Taking turns in batches, so that drift and the machine's moods hit both alike: the ratio is
        // the median of the batches' own ratios.
        constexpr int batch = 20;
        for (int done = 0; done < count; done += batch) {
            std::vector<int64_t> s, e;
            for (int i = 0; i < batch; ++i) {
                const auto t0 = Clock::now();
                if (!rightReply(query, server->query(query)))
                    fail("wrong reply");
                s.push_back(nanoseconds(Clock::now() - t0));
            }
            for (int i = 0; i < batch; ++i) {
                const auto t0 = Clock::now();
                sendAll(echoFd, bytes);
                receiveExactly(echoFd, bytes.size());
                e.push_back(nanoseconds(Clock::now() - t0));
            }
            viaServer.insert(viaServer.end(), s.begin(), s.end());
            viaEcho.insert(viaEcho.end(), e.begin(), e.end());
            ratios.push_back(double(percentile(s, 0.5)) / double(percentile(e, 0.5)));
        }
        close(echoFd);
        std::sort(ratios.begin(), ratios.end());
        std::printf("%s %lld %lld %.3f\n", names[p], static_cast<long long>(percentile(viaServer, 0.5)),
                    static_cast<long long>(percentile(viaEcho, 0.5)), ratios[ratios.size() / 2]);
    }
    return 0;
}

int load(int clients, int queries, const int ports[3])
{
    const char *names[] = {"vxi11", "hislip", "raw"};
    const int portOf[] = {ports[1], ports[2], ports[0]};
    std::vector<std::vector<int64_t>> latencies(static_cast<size_t>(clients));
    std::atomic<int> wrong{0}, ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            std::unique_ptr<Client> c;
            try {
                c = makeClient(names[k % 3], portOf[k % 3]);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "client %d: %s\n", k, e.what());
                wrong += queries;
            }
            ++ready;
            while (!go)
                std::this_thread::yield();
            if (!c)
                return;
            std::vector<int64_t> &mine = latencies[size_t(k)];
            mine.reserve(size_t(queries));
            try {
                for (int i = 0; i < queries; ++i) {
                    const Bytes query = i % 2 == 0 ? "*IDN?\n" : "SWITCH:STATE?\n";
                    const auto t0 = Clock::now();
                    const Bytes reply = c->query(query);
                    mine.push_back(nanoseconds(Clock::now() - t0));
                    if (!rightReply(query, reply))
                        ++wrong;
                }
            } catch (const std::exception &e) {
                std::fprintf(stderr, "client %d: %s\n", k, e.what());
                wrong += queries - int(mine.size());
            }
        });
    }
    while (ready < clients)
        std::this_thread::yield();
    const auto t0 = Clock::now();
    go = true;
    for (std::thread &t : threads)
        t.join();
    const double seconds = double(nanoseconds(Clock::now() - t0)) / 1e9;
    std::vector<int64_t> all;
    for (const auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    const size_t done = all.size();
    const int64_t p50 = percentile(all, 0.5), p99 = percentile(all, 0.99);
    std::printf("queries %zu seconds %.6f p50_ns %lld p99_ns %lld wrong %d\n", done, seconds,
                static_cast<long long>(p50), static_cast<long long>(p99), wrong.load());
    return wrong == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "rtt" && (argc == 6 || argc == 7)) {
            const int ports[3] = {std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5])};
            return roundTrips(std::atoi(argv[2]), ports, argc == 7 ? pid_t(std::atoi(argv[6])) : 0);
        }
        if (mode == "load" && argc == 7) {
            const int ports[3] = {std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6])};
            return load(std::atoi(argv[2]), std::atoi(argv[3]), ports);
        }
        std::fprintf(
            stderr,
            "usage: bench_serve rtt COUNT RAW VXI11 HISLIP | load CLIENTS QUERIES RAW VXI11 HISLIP\n");
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_serve: %s\n", e.what());
        return 1;
    }
}
