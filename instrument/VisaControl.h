// The program's one access to instruments: VISA sessions, identification and one-line exchanges.
#pragma once

#include "VisaLibrary.h"
#include "visa/VisaTypes.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class VisaControl : public QObject
{
    Q_OBJECT

public:
    // Result codes.
    enum Result {
        Ok = 0,
        NoResourceManager = -1,
        SearchFailed = -2,
        NoMatch = -3,
        WriteFailed = -4,
        ReadFailed = -5,
    };

    explicit VisaControl(QObject *parent = nullptr);
    ~VisaControl() override;

    // Appends the identification line of every USB instrument that answers "*IDN?"; keeps nothing open.
    int findDevices(QStringList &devices);
    // Opens the first instrument, in search order, whose identification reply contains `name`.
    int openDevice(const QString &name);
    // Closes the instrument session and the resource-manager session; always 0.
    int closeDevice();
    // Sends one command as it stands, in one write.
    int writeCommand(const QString &command);
    // Reads one reply of at most 100 bytes into `response`.
    int readResponse(QString &response);

private:
    // Opens a resource-manager session into `manager`, searches for USB instruments and identifies each
    // in search order; `take` sees each answering instrument's reply while `session` is open to it and
    // says whether to stop there (Ok). A search that runs out gives NoMatch, with `manager` still open.
    int searchAndIdentify(ViSession &manager, ViSession &session,
                          const std::function<bool(const QString &)> &take);
    bool identify(ViSession manager, ViSession &session, QString &replyText);
    ViStatus writeBytes(ViSession session, const QByteArray &bytes);
    ViStatus writeBuffered(ViSession session);
    ViStatus readBytes(ViSession session);
    void fetchFirstOrNext(ViUInt32 turn);

    VisaLibrary library;
    ViSession resourceManager;
    ViSession instrument;
    ViUInt32 resourceCount;
    ViFindList findList;
    ViUInt32 readCount;
    ViUInt32 writeCount;
    ViStatus lastStatus;
    char resourceName[256];
    unsigned char readBuffer[100];
    unsigned char writeBuffer[512];
};
