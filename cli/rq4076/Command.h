// rq4076, the switch from the command line: reading the arguments, picking the switch, reading its
// replies and writing the results. Everything but run() is pure.
#pragma once

#include "instrument/VisaControl.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace cli {

// Exit statuses.
enum Exit { Done = 0, SwitchFailed = 1, Usage = 2 };

struct Request
{
    enum Action { List, State, Set, Pulse, Stop };
    Action action = List;
    int position = 0; // for Set: 0 off, 1 RF 1, 2 RF 2
    int pulseMs = 0;  // for Pulse: 1 to 10000
    QString device;   // the selector, empty when not given
    bool json = false;
    int timeoutMs = -1; // the VISA time-out; -1 leaves the library's own
};

// What the arguments ask for: a request, or text to print and an exit status (help, version, or a
// usage error, whose text goes to stderr).
struct Parsed
{
    std::optional<Request> request;
    QString text;
    int exitCode = Done;
};
Parsed parseArguments(const QStringList &arguments, const QString &version);

// "OFF", "RF1", "RF2" (any case) to 0, 1, 2; and back.
std::optional<int> positionFromName(const QString &name);
QString positionName(int position);

// The position a state reply names, by the panel's rule ("OFF", else "PORT1", else "PORT2"); nothing
// when the reply names none of them.
std::optional<int> positionFromReply(const QString &replyText);

// An attached switch as the panel lists it.
struct Candidate
{
    QString resource;
    QString line; // the first line of its "*IDN?" reply
};

// The one list line of a switch: its identification line, a tab, its resource name.
QString listLine(const Candidate &candidate);

// The switches a selector picks: the one with that resource name (any case); else those whose
// resource name carries that serial number (any case); else those whose identification line contains
// it. An empty selector picks every switch.
QList<Candidate> select(const QList<Candidate> &candidates, const QString &selector);

// The one switch to talk to, or the message and exit status when there is none or more than one.
struct Choice
{
    std::optional<Candidate> chosen;
    QString message;
    int exitCode = Done;
};
Choice choose(const QList<Candidate> &candidates, const QString &selector);

// The switch and what it did, for --json.
QJsonValue toJson(const Request &request, const QList<Candidate> &switches, int position = 0);

// Does what the request asks through `control`; results go to `out`, messages to `err`. Returns the
// exit status.
int run(const Request &request, VisaControl &control, QByteArray &out, QByteArray &err);

} // namespace cli
