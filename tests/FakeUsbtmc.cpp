/*
 * Runs a helper program that provides a fake device directory through FUSE, for as long as the
 * object lives. The constructor writes the script, starts the helper and waits for its log file to
 * appear; log() and control() then talk to it through files in that directory. The destructor
 * stops the helper and unmounts.
 */
#include "FakeUsbtmc.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

QString FakeUsbtmc::unavailableReason()
{
    const int fd = ::open("/dev/fuse", O_RDWR);
    if (fd < 0)
        return QStringLiteral("/dev/fuse cannot be opened (%1)").arg(QString::fromLocal8Bit(strerror(errno)));
    ::close(fd);
    // Root can mount without the helper tool, so it is required only of other users.
    if (QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty() && geteuid() != 0)
        return QStringLiteral("fusermount3 is not installed (Debian package fuse3)");
    return QString();
}

FakeUsbtmc::FakeUsbtmc(const QString &script)
{
    const QString scriptFile = dir.filePath(QStringLiteral("script"));
    QFile out(scriptFile);
    if (!out.open(QFile::WriteOnly))
        return;
    out.write(script.toUtf8());
    out.close();
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(RQ4076_FAKEUSBTMC), {dir.path(), scriptFile});
    // The log file appears only under the mount, so its existence shows that the helper is
    // serving. If it doesn't come within 10 seconds, ready is not set.
    const QString readyMark = dir.filePath(QStringLiteral("dev/log"));
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        if (QFileInfo::exists(readyMark)) {
            ready = true;
            return;
        }
        QThread::msleep(10);
    }
}

FakeUsbtmc::~FakeUsbtmc()
{
    if (process.state() != QProcess::NotRunning) {
        // Asking first lets the helper end by itself; it is killed only after 5 seconds.
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
    // A fake that died leaves its mount behind.
    QProcess::execute(QStringLiteral("fusermount3"), {"-u", "-q", dir.filePath(QStringLiteral("dev"))});
}

QString FakeUsbtmc::log() const
{
    // Unbuffered, so the read goes straight to the helper's file. A log that can't be opened looks
    // like an empty one.
    QFile f(dir.filePath(QStringLiteral("dev/log")));
    if (!f.open(QFile::ReadOnly | QFile::Unbuffered))
        return QString();
    return QString::fromUtf8(f.readAll());
}

void FakeUsbtmc::control(const QString &command)
{
    QFile f(dir.filePath(QStringLiteral("dev/control")));
    // Without a buffer the command goes out in the write itself, not when the file closes. A
    // failure is not reported.
    if (f.open(QFile::WriteOnly | QFile::Unbuffered))
        f.write(command.toUtf8());
}
