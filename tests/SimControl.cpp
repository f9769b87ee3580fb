#include "SimControl.h"

#include "sim/Escape.h"
#include "sim/SimHooks.h"

#include <QFile>
#include <QRegularExpression>

#include <QLibrary>

SimControl &SimControl::instance()
{
    static SimControl control;
    return control;
}

SimControl::SimControl()
{
    const QByteArray path = qgetenv("RQ4076_VISA_LIBRARY");
    if (path.isEmpty())
        return;
    // The same file the program under test loads, so the same instance of the library.
    static QLibrary library;
    library.setFileName(QString::fromLocal8Bit(path));
    if (library.load())
        handle = &library;
}

// A hook of the loaded library, typed by its declaration.
#define HOOK(name) fn<decltype(&name)>(#name)

template <typename Fn> Fn SimControl::fn(const char *name) const
{
    Fn f = handle ? reinterpret_cast<Fn>(static_cast<QLibrary *>(handle)->resolve(name)) : nullptr;
    if (!f)
        qFatal("the simulated VISA library is not loaded (RQ4076_VISA_LIBRARY) or lacks %s", name);
    return f;
}

void SimControl::rewrite(const QString &text)
{
    const QString file = dir.filePath(QStringLiteral("switches.conf"));
    QFile out(file);
    if (!out.open(QFile::WriteOnly | QFile::Truncate))
        qFatal("cannot write %s", qPrintable(file));
    out.write(text.toUtf8());
    out.close();
    qputenv("RQ4076_SIM_CONFIG", file.toLocal8Bit());
}

void SimControl::configure(const QString &text)
{
    rewrite(text);
    reset();
}

void SimControl::useDefault()
{
    qunsetenv("RQ4076_SIM_CONFIG");
    reset();
}

void SimControl::reset()
{
    HOOK(simvisa_reset)();
}

int SimControl::openSessions() const
{
    return HOOK(simvisa_open_sessions)();
}

int SimControl::openFindLists() const
{
    return HOOK(simvisa_open_find_lists)();
}

QString SimControl::text(const char *function) const
{
    auto get = fn<decltype(&simvisa_log)>(function);
    QByteArray buffer(int(get(nullptr, 0)) + 1, '\0');
    get(buffer.data(), size_t(buffer.size()));
    buffer.chop(1);
    return QString::fromLatin1(buffer);
}

QStringList SimControl::openInstruments() const
{
    return text("simvisa_open_instruments").split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString SimControl::log() const
{
    return text("simvisa_log");
}

void SimControl::clearLog()
{
    HOOK(simvisa_clear_log)();
}

int SimControl::position(const QString &resource) const
{
    return HOOK(simvisa_position)(resource.toLatin1().constData());
}

int SimControl::pulsing(const QString &resource) const
{
    return HOOK(simvisa_pulsing)(resource.toLatin1().constData());
}

QByteArray unescapeLog(const QString &text)
{
    const std::string bytes = sim::unescape(text.toStdString());
    return QByteArray(bytes.data(), int(bytes.size()));
}

QList<WireCall> SimControl::calls(const QString &function) const
{
    static const QRegularExpression status(QStringLiteral(" -> (-?\\d+)$"));
    static const QRegularExpression io(QStringLiteral("^(viWrite|viRead) \\d+ (\\S+) (?:\\d+ )?\"(.*)\""));
    QList<WireCall> result;
    for (const QString &line : log().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        WireCall call;
        call.function = line.section(QLatin1Char(' '), 0, 0);
        if (!function.isEmpty() && call.function != function)
            continue;
        const QRegularExpressionMatch s = status.match(line);
        call.status = s.hasMatch() ? s.captured(1).toInt() : 0;
        const QRegularExpressionMatch m = io.match(line);
        if (m.hasMatch()) {
            call.resource = m.captured(2);
            call.data = unescapeLog(m.captured(3));
        }
        result.append(call);
    }
    return result;
}

QList<QByteArray> SimControl::writes(const QString &resource) const
{
    QList<QByteArray> result;
    for (const WireCall &call : calls(QStringLiteral("viWrite")))
        if (resource.isEmpty() || call.resource == resource)
            result.append(call.data);
    return result;
}
