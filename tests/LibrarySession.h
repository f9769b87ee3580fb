// A resource-manager session of the VISA library the test program links, and one instrument session
// opened through it: the calls the usbtmc tests make, on the FUSE fake and on the real driver alike.
#pragma once

#include "visa/VisaApi.h"

#include <QByteArray>
#include <QStringList>

struct LibrarySession
{
    LibrarySession() = default;
    LibrarySession(const LibrarySession &) = delete;
    LibrarySession &operator=(const LibrarySession &) = delete;

    ViStatus openManager() { return viOpenDefaultRM(&rm); }
    ViStatus open(const char *name, ViAccessMode mode = visa::VI_NO_LOCK)
    {
        return viOpen(rm, name, mode, 0, &vi);
    }
    ViStatus write(const QByteArray &bytes)
    {
        ViUInt32 n = 0;
        return viWrite(vi, reinterpret_cast<const unsigned char *>(bytes.constData()), ViUInt32(bytes.size()),
                       &n);
    }
    ViStatus read(QByteArray &reply, ViUInt32 count = 100)
    {
        reply = QByteArray(int(count), '\0');
        ViUInt32 n = 0;
        const ViStatus st = viRead(vi, reinterpret_cast<unsigned char *>(reply.data()), count, &n);
        reply.truncate(int(n));
        return st;
    }
    QStringList search(const char *expr = "USB?*INSTR", ViStatus *status = nullptr)
    {
        ViFindList list = 0;
        ViUInt32 count = 0;
        char name[visa::VI_FIND_BUFLEN] = {};
        const ViStatus st = viFindRsrc(rm, expr, &list, &count, name);
        if (status)
            *status = st;
        QStringList names;
        for (ViUInt32 i = 0; st >= 0 && i < count; ++i) {
            if (i > 0)
                viFindNext(list, name);
            names << QString::fromLatin1(name);
        }
        return names;
    }

    ViSession rm = 0;
    ViSession vi = 0;
};
