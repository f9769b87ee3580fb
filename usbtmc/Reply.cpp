#include "Reply.h"

#include <cerrno>

namespace usbtmc {

ReadResult assembleRead(unsigned char *buf, size_t count, const ReadOptions &options,
                        const std::function<Transfer(unsigned char *, size_t)> &next)
{
    ReadResult r;
    for (;;) {
        if (r.count == count) {
            r.status = visa::VI_SUCCESS_MAX_CNT;
            return r;
        }
        const size_t room = count - r.count;
        const Transfer t = next(buf + r.count, room);
        const size_t got = t.bytes < room ? t.bytes : room;
        r.count += got;
        if (t.error) {
            r.status = statusForErrno(t.error);
            r.error = t.error;
            return r;
        }
        // Whatever the attributes say (they are the last good transfer's): a reply the driver rejected.
        if (got == 0) {
            r.status = visa::VI_ERROR_IO;
            r.outOfStep = true;
            return r;
        }
        const bool termChar = options.termCharEnabled && r.count > 0 &&
                              (t.endedOnTermChar || buf[r.count - 1] == options.termChar);
        if (options.knowsEndOfMessage) {
            if (t.endOfMessage) {
                r.status = visa::VI_SUCCESS;
                return r;
            }
            if (termChar) {
                r.status = visa::VI_SUCCESS_TERM_CHAR;
                return r;
            }
        } else {
            if (termChar) {
                r.status = visa::VI_SUCCESS_TERM_CHAR;
                return r;
            }
            if (got < room) {
                r.status = visa::VI_SUCCESS;
                return r;
            }
        }
    }
}

ViStatus statusForErrno(int error)
{
    switch (error) {
    case 0:
        return visa::VI_SUCCESS;
    case ETIMEDOUT:
        return visa::VI_ERROR_TMO;
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
        return visa::VI_ERROR_CONN_LOST;
    case EACCES:
    case EPERM:
        return visa::VI_ERROR_NPERMISSION;
    case ENOENT:
        return visa::VI_ERROR_RSRC_NFOUND;
    case EBUSY:
        return visa::VI_ERROR_RSRC_BUSY;
    case ENOMEM:
        return visa::VI_ERROR_ALLOC;
    default:
        return visa::VI_ERROR_IO;
    }
}

ViStatus statusForControl(int error)
{
    if (error == EPERM)
        return visa::VI_ERROR_IO;
    if (isUnknownIoctl(error))
        return visa::VI_ERROR_NSUP_OPER;
    return statusForErrno(error);
}

bool isUnknownIoctl(int error)
{
    return error == ENOTTY || error == EBADRQC;
}

} // namespace usbtmc
