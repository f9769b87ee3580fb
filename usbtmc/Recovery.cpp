#include "usbtmc/Recovery.h"
#include "usbtmc/Driver.h"

namespace usbtmc {

void recoverRead(Device &d)
{
    if (xioctl(d.fd, USBTMC_IOCTL_ABORT_BULK_IN) != 0)
        xioctl(d.fd, USBTMC_IOCTL_CLEAR);
}

void recoverWrite(Device &d)
{
    if (xioctl(d.fd, USBTMC_IOCTL_ABORT_BULK_OUT) != 0)
        xioctl(d.fd, USBTMC_IOCTL_CLEAR);
}

} // namespace usbtmc
