// Test access to the simulated VISA library that the program under test has loaded.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

struct WireCall
{
    QString function;
    QString resource;
    QByteArray data;
    int status = 0;
};

class SimControl
{
public:
    // The library named by RQ4076_VISA_LIBRARY, opened beside the program's own use of it.
    static SimControl &instance();

    bool isLoaded() const { return handle != nullptr; }

    // Describes the instruments (the configuration file's text) and starts afresh.
    void configure(const QString &text);
    // Rewrites the configuration without starting afresh: instruments taken out are unplugged.
    void rewrite(const QString &text);
    // Back to the two built-in switches.
    void useDefault();
    void reset();

    int openSessions() const;
    int openFindLists() const;
    QStringList openInstruments() const;
    QString log() const;
    void clearLog();
    int position(const QString &resource) const;
    int pulsing(const QString &resource) const;

    // Calls in the log, in order, optionally only those of one function.
    QList<WireCall> calls(const QString &function = QString()) const;
    // The bytes of every write, in order; to one instrument when `resource` is given.
    QList<QByteArray> writes(const QString &resource = QString()) const;

private:
    SimControl();
    template <typename Fn> Fn fn(const char *name) const;
    // The text one of the library's copy-out functions gives.
    QString text(const char *function) const;

    void *handle = nullptr;
    QTemporaryDir dir;
};

// "\n", "\r", "\t", "\\", "\"" and "\xHH" as the log writes them.
QByteArray unescapeLog(const QString &text);
