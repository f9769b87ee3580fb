// Runs the FUSE-served fake usbtmc device (tests/fakeusbtmc) under a fresh root for one test.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class FakeUsbtmc
{
public:
    // Why the fake cannot run here (no /dev/fuse, no fusermount3), or empty when it can.
    static QString unavailableReason();

    explicit FakeUsbtmc(const QString &script);
    ~FakeUsbtmc();
    FakeUsbtmc(const FakeUsbtmc &) = delete;
    FakeUsbtmc &operator=(const FakeUsbtmc &) = delete;

    bool isReady() const { return ready; }
    QString root() const { return dir.path(); }
    // What the device saw: one line per open, write, read, ioctl, close.
    QString log() const;
    void control(const QString &command);

private:
    QTemporaryDir dir;
    QProcess process;
    bool ready = false;
};

// Skips the test with the reason printed, or fails it when RQ4076_REQUIRE_FUSE is set (as in CI).
#define REQUIRE_FAKE_USBTMC()                                                                                \
    do {                                                                                                     \
        const QString reason = FakeUsbtmc::unavailableReason();                                              \
        if (!reason.isEmpty()) {                                                                             \
            if (qEnvironmentVariableIsSet("RQ4076_REQUIRE_FUSE"))                                            \
                QFAIL(qPrintable("the fake usbtmc device cannot run: " + reason));                           \
            QSKIP(qPrintable("the fake usbtmc device cannot run: " + reason));                               \
        }                                                                                                    \
    } while (false)
