#include "Command.h"

#include "instrument/ReplyText.h"
#include "instrument/SwitchCommands.h"
#include "visa/VisaStatus.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cli {

namespace {

const QString me = QStringLiteral("rq4076: ");
const char *const description =
    "Sets and reads an RQ4076 RF switch through VISA, with the panel's own commands.\n"
    "\n"
    "Commands:\n"
    "  list             every switch the panel lists: its *IDN? line, a tab, its resource name\n"
    "  state            the switch's position: OFF, RF1 or RF2\n"
    "  set OFF|RF1|RF2  leaves the pulse mode, sets the position and reads it back\n"
    "  pulse <ms>       starts the pulse mode with a duration of 1 to 10000 ms\n"
    "  stop             stops the pulse mode\n"
    "\n"
    "Exit status: 0 done; 1 the switch or VISA failed; 2 wrong usage, or no such switch.";

std::optional<int> wholeNumber(const QString &text, int low, int high)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    // Digits only: no sign, no spaces.
    for (const QChar c : text)
        if (!c.isDigit())
            ok = false;
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

Parsed usage(const QString &message)
{
    Parsed p;
    p.text = me + message + QLatin1Char('\n');
    p.exitCode = Usage;
    return p;
}

QString status(ViStatus s)
{
    return QString::fromStdString(visa::describeStatus(s));
}

// A command as a message quotes it: without its line feed.
QString quoted(const QString &command)
{
    QString c = command;
    if (c.endsWith(QLatin1Char('\n')))
        c.chop(1);
    return QLatin1Char('"') + c + QLatin1Char('"');
}

QString candidateLines(const QList<Candidate> &candidates)
{
    QString text;
    for (const Candidate &c : candidates)
        text += QStringLiteral("  ") + listLine(c) + QLatin1Char('\n');
    return text;
}

} // namespace

Parsed parseArguments(const QStringList &arguments, const QString &version)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(description));
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("list, state, set, pulse or stop"),
                                 QStringLiteral("<command> [argument]"));
    const QCommandLineOption device(
        QStringLiteral("device"),
        QStringLiteral("The switch: its resource name, serial number, or a unique part of its *IDN? line. "
                       "May be left out when one switch is attached."),
        QStringLiteral("selector"));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Results as JSON."));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("The VISA time-out, in ms (default: the library's)."),
                                     QStringLiteral("ms"));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.addOptions({device, json, timeout});

    if (!parser.parse(arguments))
        return usage(parser.errorText() + QStringLiteral(" (rq4076 --help lists the options)"));
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // The usage line names the program as users type it, whatever its file is called.
        QString text = parser.helpText();
        const int end = text.indexOf(QLatin1Char('\n'));
        text.replace(0, end, QStringLiteral("Usage: rq4076 [options] <command> [argument]"));
        if (!text.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
        Parsed p;
        p.text = text;
        return p;
    }
    if (parser.isSet(versionOption)) {
        Parsed p;
        p.text = QStringLiteral("rq4076 ") + version + QLatin1Char('\n');
        return p;
    }

    Request r;
    r.json = parser.isSet(json);
    if (parser.isSet(device)) {
        r.device = parser.value(device);
        if (r.device.isEmpty())
            return usage(
                QStringLiteral("--device needs a resource name, serial number or part of an *IDN? line"));
    }
    if (parser.isSet(timeout)) {
        const std::optional<int> ms = wholeNumber(parser.value(timeout), 1, 3600000);
        if (!ms)
            return usage(QStringLiteral("--timeout takes a whole number of ms from 1 to 3600000, not \"%1\"")
                             .arg(parser.value(timeout)));
        r.timeoutMs = *ms;
    }

    const QStringList words = parser.positionalArguments();
    if (words.isEmpty())
        return usage(QStringLiteral("no command given: list, state, set, pulse or stop (rq4076 --help)"));
    const QString command = words.first();
    int wanted = 0; // arguments after the command
    if (command == QLatin1String("list")) {
        r.action = Request::List;
    } else if (command == QLatin1String("state")) {
        r.action = Request::State;
    } else if (command == QLatin1String("stop")) {
        r.action = Request::Stop;
    } else if (command == QLatin1String("set")) {
        r.action = Request::Set;
        wanted = 1;
        if (words.size() < 2)
            return usage(QStringLiteral("set needs a position: OFF, RF1 or RF2"));
        const std::optional<int> position = positionFromName(words.at(1));
        if (!position)
            return usage(QStringLiteral("unknown position \"%1\": OFF, RF1 or RF2").arg(words.at(1)));
        r.position = *position;
    } else if (command == QLatin1String("pulse")) {
        r.action = Request::Pulse;
        wanted = 1;
        if (words.size() < 2)
            return usage(QStringLiteral("pulse needs a duration: 1 to 10000 ms"));
        const std::optional<int> ms = wholeNumber(words.at(1), 1, 10000);
        if (!ms)
            return usage(
                QStringLiteral("the pulse duration is a whole number of ms from 1 to 10000, not \"%1\"")
                    .arg(words.at(1)));
        r.pulseMs = *ms;
    } else {
        return usage(QStringLiteral("unknown command \"%1\": list, state, set, pulse or stop").arg(command));
    }
    if (words.size() > wanted + 1)
        return usage(QStringLiteral("too many arguments for %1: \"%2\"").arg(command, words.at(wanted + 1)));
    Parsed p;
    p.request = r;
    return p;
}

std::optional<int> positionFromName(const QString &name)
{
    const QString n = name.toUpper();
    if (n == QLatin1String("OFF"))
        return commands::StateOff;
    if (n == QLatin1String("RF1"))
        return commands::StatePort1;
    if (n == QLatin1String("RF2"))
        return commands::StatePort2;
    return std::nullopt;
}

QString positionName(int position)
{
    switch (position) {
    case commands::StatePort1:
        return QStringLiteral("RF1");
    case commands::StatePort2:
        return QStringLiteral("RF2");
    default:
        return QStringLiteral("OFF");
    }
}

std::optional<int> positionFromReply(const QString &replyText)
{
    // The panel takes a reply that names nothing for OFF; a script is told instead.
    const int position = commands::stateFromReply(replyText);
    if (position == commands::StateOff && !replyText.contains(QLatin1String("OFF")))
        return std::nullopt;
    return position;
}

QString listLine(const Candidate &candidate)
{
    return candidate.line + QLatin1Char('\t') + candidate.resource;
}

QList<Candidate> select(const QList<Candidate> &candidates, const QString &selector)
{
    if (selector.isEmpty())
        return candidates;
    QList<Candidate> picked;
    for (const Candidate &c : candidates)
        if (c.resource.compare(selector, Qt::CaseInsensitive) == 0)
            picked.append(c);
    if (!picked.isEmpty())
        return picked;
    // The serial number is the fourth field of a USB resource name.
    for (const Candidate &c : candidates) {
        const QStringList fields = c.resource.split(QStringLiteral("::"));
        if (fields.size() >= 5 && fields.at(3).compare(selector, Qt::CaseInsensitive) == 0)
            picked.append(c);
    }
    if (!picked.isEmpty())
        return picked;
    for (const Candidate &c : candidates)
        if (c.line.contains(selector))
            picked.append(c);
    return picked;
}

Choice choose(const QList<Candidate> &candidates, const QString &selector)
{
    Choice choice;
    const QList<Candidate> picked = select(candidates, selector);
    if (picked.size() == 1) {
        choice.chosen = picked.first();
        return choice;
    }
    choice.exitCode = Usage;
    if (candidates.isEmpty())
        choice.message = me + QStringLiteral("no switch found\n");
    else if (picked.isEmpty())
        choice.message = me +
                         QStringLiteral("no switch matches \"%1\"; the switches found:\n").arg(selector) +
                         candidateLines(candidates);
    else if (selector.isEmpty())
        choice.message = me +
                         QStringLiteral("%1 switches found; choose one with --device:\n").arg(picked.size()) +
                         candidateLines(picked);
    else
        choice.message = me +
                         QStringLiteral("\"%1\" matches %2 switches; choose one with --device:\n")
                             .arg(selector)
                             .arg(picked.size()) +
                         candidateLines(picked);
    return choice;
}

QJsonValue toJson(const Request &request, const QList<Candidate> &switches, int position)
{
    auto describe = [](const Candidate &c) {
        return QJsonObject{{QStringLiteral("identification"), c.line},
                           {QStringLiteral("resource"), c.resource}};
    };
    if (request.action == Request::List) {
        QJsonArray list;
        for (const Candidate &c : switches)
            list.append(describe(c));
        return list;
    }
    QJsonObject o = switches.isEmpty() ? QJsonObject() : describe(switches.first());
    switch (request.action) {
    case Request::State:
    case Request::Set:
        o.insert(QStringLiteral("state"), positionName(position));
        break;
    case Request::Pulse:
        o.insert(QStringLiteral("pulsing"), true);
        o.insert(QStringLiteral("pulseMs"), request.pulseMs);
        break;
    case Request::Stop:
        o.insert(QStringLiteral("pulsing"), false);
        break;
    case Request::List:
        break;
    }
    return o;
}

namespace {

// One open switch, with the messages its exchanges give.
class Exchange
{
public:
    Exchange(VisaControl &control, const Candidate &target, QByteArray &err)
        : control(control), target(target), err(err)
    {
    }

    bool send(const QString &command)
    {
        if (control.writeCommand(command) == VisaControl::Ok)
            return true;
        fail(QStringLiteral("sending %1 to %2 failed: %3")
                 .arg(quoted(command), target.resource, status(control.lastCallStatus())));
        return false;
    }

    std::optional<int> position()
    {
        const QString query = QString::fromLatin1(commands::queryState);
        if (!send(query))
            return std::nullopt;
        QString replyText;
        if (control.readResponse(replyText) != VisaControl::Ok) {
            fail(QStringLiteral("reading the answer to %1 from %2 failed: %3")
                     .arg(quoted(query), target.resource, status(control.lastCallStatus())));
            return std::nullopt;
        }
        const std::optional<int> p = positionFromReply(replyText);
        if (!p)
            fail(QStringLiteral("%1 answered %2 with \"%3\", which names no position")
                     .arg(target.resource, quoted(query), replyText.trimmed()));
        return p;
    }

    void fail(const QString &message) { err += (me + message + QLatin1Char('\n')).toUtf8(); }

private:
    VisaControl &control;
    const Candidate &target;
    QByteArray &err;
};

void print(QByteArray &out, const QJsonValue &value)
{
    const QJsonDocument doc =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    out += doc.toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

int run(const Request &request, VisaControl &control, QByteArray &out, QByteArray &err)
{
    auto fail = [&err](const QString &message, int code) {
        err += (me + message + QLatin1Char('\n')).toUtf8();
        return code;
    };
    if (!control.visaLibrary().isLoaded())
        return fail(QStringLiteral("no VISA library could be loaded (rq4076-check tells why)"), SwitchFailed);
    if (request.timeoutMs >= 0)
        control.setTimeout(ViUInt32(request.timeoutMs));

    QStringList lines;
    QList<InstrumentProbe> probes;
    ViStatus searchStatus = 0;
    const int found = control.survey(lines, probes, searchStatus);
    if (found == VisaControl::NoResourceManager)
        return fail(QStringLiteral("opening the VISA resource manager failed: ") + status(searchStatus),
                    SwitchFailed);
    if (found == VisaControl::SearchFailed && searchStatus != visa::VI_ERROR_RSRC_NFOUND)
        return fail(QStringLiteral("searching for USB instruments failed: ") + status(searchStatus),
                    SwitchFailed);

    QList<Candidate> candidates;
    const InstrumentProbe *silent = nullptr;
    for (const InstrumentProbe &probe : probes) {
        if (probe.answered)
            candidates.append({probe.resource, reply::identificationLine(probe.replyText)});
        else if (!silent)
            silent = &probe;
    }

    if (request.action == Request::List) {
        const QList<Candidate> listed = select(candidates, request.device);
        if (!request.device.isEmpty() && listed.isEmpty()) {
            err += choose(candidates, request.device).message.toUtf8();
            return Usage;
        }
        if (request.json) {
            print(out, toJson(request, listed));
        } else {
            for (const Candidate &c : listed)
                out += (listLine(c) + QLatin1Char('\n')).toUtf8();
        }
        return Done;
    }

    if (candidates.isEmpty() && silent) {
        if (silent->openStatus < 0)
            return fail(
                QStringLiteral("opening %1 failed: %2").arg(silent->resource, status(silent->openStatus)),
                SwitchFailed);
        return fail(
            QStringLiteral("%1 did not answer \"*IDN?\": %2").arg(silent->resource, status(silent->ioStatus)),
            SwitchFailed);
    }
    const Choice choice = choose(candidates, request.device);
    if (!choice.chosen) {
        err += choice.message.toUtf8();
        return choice.exitCode;
    }
    const Candidate target = *choice.chosen;
    if (control.openResource(target.resource) != VisaControl::Ok)
        return fail(
            QStringLiteral("opening %1 failed: %2").arg(target.resource, status(control.lastCallStatus())),
            SwitchFailed);

    Exchange exchange(control, target, err);
    int exitCode = Done;
    std::optional<int> position;
    switch (request.action) {
    case Request::State:
        position = exchange.position();
        exitCode = position ? Done : SwitchFailed;
        break;
    case Request::Set: {
        const QString command = commands::setCommand(request.position);
        if (!exchange.send(QString::fromLatin1(commands::pulseStop)) || !exchange.send(command) ||
            !(position = exchange.position())) {
            exitCode = SwitchFailed;
        } else if (*position != request.position) {
            exchange.fail(QStringLiteral("%1 is at %2 after %3")
                              .arg(target.resource, positionName(*position), quoted(command)));
            exitCode = SwitchFailed;
        }
        break;
    }
    case Request::Pulse:
        if (!exchange.send(commands::pulseDuration(request.pulseMs)) ||
            !exchange.send(QString::fromLatin1(commands::pulseStart)))
            exitCode = SwitchFailed;
        break;
    case Request::Stop:
        if (!exchange.send(QString::fromLatin1(commands::pulseStop)))
            exitCode = SwitchFailed;
        break;
    case Request::List:
        break;
    }
    control.closeDevice();
    if (exitCode != Done)
        return exitCode;
    if (request.json)
        print(out, toJson(request, {target}, position.value_or(0)));
    else if (position)
        out += (positionName(*position) + QLatin1Char('\n')).toUtf8();
    return Done;
}

} // namespace cli
