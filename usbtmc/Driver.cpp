#include "usbtmc/Driver.h"

#include <cerrno>

namespace usbtmc {

int xioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do
        r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
}

int applyTimeout(Device &d)
{
    __u32 ms = d.timeoutMs < minimumTimeoutMs ? minimumTimeoutMs : d.timeoutMs;
    return xioctl(d.fd, USBTMC_IOCTL_SET_TIMEOUT, &ms);
}

int applyTermChar(Device &d)
{
    usbtmc_termchar tc{};
    tc.term_char = d.termChar;
    tc.term_char_enabled = d.termCharEnabled ? 1 : 0;
    const int error = xioctl(d.fd, USBTMC_IOCTL_CONFIG_TERMCHAR, &tc);
    d.deviceTermChar = error == 0 && d.termCharEnabled;
    return error;
}

} // namespace usbtmc
