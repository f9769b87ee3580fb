// The program's one access to instruments: VISA sessions, identification and one-line exchanges.
#pragma once

#include "VisaLibrary.h"
#include "visa/VisaTypes.h"

#include <QObject>
#include <QString>
#include <QStringList>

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
