// rq4076-check, the setup check, run as users run it against a table of setups: no VISA, a VISA missing
// a function, a resource manager that fails, instruments that cannot be opened or keep silent, usbtmc
// nodes without permission or without a driver, and working switches. Lines are checked, not layout.

#include "Fixture.h"
#include "SetupCheck.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_LINUX
#include "FakeUsbtmc.h"
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace fixture;

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray output;
    QStringList lines;
    QString action;
};

// Runs the check with `env` added to this process's environment (a null value takes a variable out).
Run runCheck(const QMap<QString, QString> &env, const QStringList &args = {})
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (it.value().isNull())
            e.remove(it.key());
        else
            e.insert(it.key(), it.value());
    }
    p.setProcessEnvironment(e);
    p.start(QStringLiteral(RQ4076_CHECK), args);
    Run r;
    if (!p.waitForFinished(60000))
        return r;
    r.exitCode = p.exitCode();
    r.output = p.readAllStandardOutput();
    const QString out = QString::fromUtf8(r.output);
    r.lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString &l : r.lines)
        l = l.trimmed();
    if (!r.lines.isEmpty() && r.lines.last().startsWith("What to do: "))
        r.action = r.lines.takeLast().mid(12);
    return r;
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QFile::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
    return path;
}

// The first bytes of a Windows DLL built for `machine`: enough to be recognised, not to load.
QByteArray peHeader(quint16 machine)
{
    QByteArray b(512, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    b[0x3C] = 0x40;
    b.replace(0x40, 4, QByteArray("PE\0\0", 4));
    b[0x44] = char(machine & 0xFF);
    b[0x45] = char(machine >> 8);
    return b;
}

} // namespace

class TestCheck : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString emptyRoot; // no usbtmc nodes: the machine's own are left out of the simulator's setups

    // Paths compared with "/" for a separator, as Windows writes either.
    void verifyLines(const Run &run, const QStringList &expected)
    {
        const QStringList lines = QStringList(run.lines).replaceInStrings("\\", "/");
        for (QString e : expected) {
            e.replace('\\', '/');
            QVERIFY2(lines.contains(e), qPrintable("missing \"" + e + "\" in:\n" + lines.join('\n')));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        emptyRoot = dir.filePath("root");
        QVERIFY(QDir().mkpath(emptyRoot));
    }

    void simulatedSetups_data()
    {
        QTest::addColumn<QString>("library"); // "sim", "partial" or a file
        QTest::addColumn<QString>("config");  // the simulator's configuration
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("exitCode");

        const QString missing = QDir(dir.path()).filePath("nowhere/libvisa.so");
        QTest::newRow("no library") << missing << QString()
                                    << QStringList{"VISA library", missing + ": not present"}
                                    << "install a VISA library" << 1;
        QTest::newRow("library missing a function")
            << "partial" << QString() << QStringList{QString(RQ4076_PARTIAL_PATH) + ": loaded, but it has no viFindNext"}
            << "install a VISA library" << 1;
        QTest::newRow("resource manager fails")
            << "sim" << "[manager]\nopen = fail\n"
            << QStringList{QString(RQ4076_SIM_PATH) + ": chosen",
                           "Resource manager: cannot be opened: VI_ERROR_SYSTEM_ERROR (0xBFFF0000): the VISA "
                           "library failed (not set up, or broken)"}
            << "repair or reinstall the VISA library" << 1;
        QTest::newRow("nothing attached") << "sim" << "# none\n"
                                          << QStringList{"Resource manager: opened", "USB instruments (USB?*INSTR): none found"}
                                          << "connect the switch" << 1;
        QTest::newRow("instrument cannot be opened")
            << "sim" << instrument(rsrcA, lineA, "faults = open")
            << QStringList{"USB instruments (USB?*INSTR): 1 found",
                           QString(rsrcA) + ": cannot be opened: VI_ERROR_RSRC_BUSY (0xBFFF0072): the instrument is "
                                            "in use by another session or program; not listed"}
            << "close the other program that holds the instrument" << 1;
        QTest::newRow("silent instrument")
            << "sim" << instrument(rsrcA, lineA, "faults = idn-timeout\ntimeout-ms = 20")
            << QStringList{QString(rsrcA) + ": opened, but no answer to \"*IDN?\": VI_ERROR_TMO (0xBFFF0015): no "
                                            "answer before the time-out; not listed"}
            << "power the switch off and on" << 1;
        QTest::newRow("one of two answers")
            << "sim" << instrument(rsrcA, lineA, "faults = open") + instrument(rsrcB, lineB)
            << QStringList{"USB instruments (USB?*INSTR): 2 found",
                           QString(rsrcB) + ": opened, \"*IDN?\" answers \"" + lineB + "\"; listed"}
            << "nothing: the panel lists 1 instrument." << 0;
    }

    void simulatedSetups()
    {
        QFETCH(QString, library);
        QFETCH(QString, config);
        QFETCH(QStringList, lines);
        QFETCH(QString, action);
        QFETCH(int, exitCode);
        const QString file = library == "sim"       ? QString(RQ4076_SIM_PATH)
                             : library == "partial" ? QString(RQ4076_PARTIAL_PATH)
                                                    : library;
        const Run run = runCheck({{"RQ4076_VISA_LIBRARY", file},
                                  {"RQ4076_SIM_CONFIG", writeFile(dir, "sim.conf", config.toUtf8())},
                                  {"RQ4076_USBTMC_ROOT", emptyRoot}});
        verifyLines(run, lines);
        QVERIFY2(run.action.startsWith(action), qPrintable(run.action));
        QCOMPARE(run.exitCode, exitCode);
    }

    void jsonForScripts()
    {
        const Run plain = runCheck({{"RQ4076_VISA_LIBRARY", RQ4076_PARTIAL_PATH}, {"RQ4076_USBTMC_ROOT", emptyRoot}});
        const QString config = instrument(rsrcA, lineA) + instrument(rsrcB, lineB, "faults = open");
        const Run run = runCheck({{"RQ4076_VISA_LIBRARY", RQ4076_SIM_PATH},
                                  {"RQ4076_SIM_CONFIG", writeFile(dir, "two.conf", config.toUtf8())},
                                  {"RQ4076_USBTMC_ROOT", emptyRoot}},
                                 {"--json"});
        QCOMPARE(run.exitCode, 0);
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(run.output, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(o["answering"].toInt(), 1);
        QCOMPARE(o["library"]["candidates"][0]["result"].toString(), QString("chosen"));
        QCOMPARE(o["resourceManager"]["opened"].toBool(), true);
        QCOMPARE(o["instruments"][0]["idn"].toString(), lineA);
        QCOMPARE(o["instruments"][1]["listed"].toBool(), false);
        QVERIFY(o["instruments"][1]["status"].toString().startsWith("VI_ERROR_RSRC_BUSY"));
        QVERIFY(o["action"].toString().startsWith("nothing"));
        QCOMPARE(plain.exitCode, 1);
    }

    void peMachine_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("machine"); // -1: not a Windows executable
        QTest::newRow("32-bit") << peHeader(0x14C) << 0x14C;
        QTest::newRow("64-bit") << peHeader(0x8664) << 0x8664;
        QTest::newRow("ELF") << QByteArray("\x7F" "ELF").leftJustified(512, '\0') << -1;
        QByteArray farOff = peHeader(0x14C);
        farOff[0x3D] = 0x7F; // header offset past the end
        QTest::newRow("header beyond the file") << farOff << -1;
        QTest::newRow("truncated") << peHeader(0x14C).left(0x44) << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }

    void peMachine()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, machine);
        const auto m = check::peMachine(bytes.toStdString());
        QCOMPARE(m ? int(*m) : -1, machine);
    }

#ifdef Q_OS_LINUX
    void usbtmcSetups_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("ruleInstalled");
        QTest::addColumn<QStringList>("lines"); // "<root>" stands for the fake's root
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("working switch")
            << "[usbtmc0]\nserial = A1\nidn = RQ Switches RQ4076-A A1\n" << false
            << QStringList{"<root>/dev/usbtmc0: vendor 0x1A2B, product 0x4076, serial A1: this user may read and write it",
                           "udev rule 70-rq4076-usbtmc.rules: not installed"}
            << "nothing: the panel lists 1 instrument." << 0;
        QTest::newRow("node without permission")
            << "[usbtmc0]\nserial = A1\npermission = none\n" << false
            << QStringList{"<root>/dev/usbtmc0: vendor 0x1A2B, product 0x4076, serial A1: this user may not open it "
                           "(Permission denied)"}
            << "let this user open the instrument: install the panel's package, or copy 70-rq4076-usbtmc.rules" << 1;
        QTest::newRow("without permission, rule installed")
            << "[usbtmc0]\nserial = A1\npermission = none\n" << true
            << QStringList{"udev rule 70-rq4076-usbtmc.rules: installed (<root>/etc/udev/rules.d/70-rq4076-usbtmc.rules)"}
            << "unplug the switch and plug it in again (or log in again)" << 1;
        QTest::newRow("driver detached")
            << "[usbtmc0]\nserial = A1\ndriver = none\n" << false
            << QStringList{"none", "USB Test and Measurement interface 1-1:1.0 (vendor 0x1A2B, product 0x4076) has no "
                                   "driver bound: another program detached it; replug the instrument"}
            << "unplug the switch and plug it in again: another program detached" << 1;
    }

    void usbtmcSetups()
    {
        QFETCH(QString, script);
        QFETCH(bool, ruleInstalled);
        QFETCH(QStringList, lines);
        QFETCH(QString, action);
        QFETCH(int, exitCode);
        REQUIRE_FAKE_USBTMC();
        FakeUsbtmc fake(script);
        QVERIFY(fake.isReady());
        if (ruleInstalled) {
            QVERIFY(QDir().mkpath(fake.root() + "/etc/udev/rules.d"));
            QFile rule(fake.root() + "/etc/udev/rules.d/70-rq4076-usbtmc.rules");
            QVERIFY(rule.open(QFile::WriteOnly));
        }
        const Run run = runCheck({{"RQ4076_VISA_LIBRARY", RQ4076_USBTMC_PATH}, {"RQ4076_USBTMC_ROOT", fake.root()}});
        verifyLines(run, lines.replaceInStrings("<root>", fake.root()));
        QVERIFY2(run.action.startsWith(action), qPrintable(run.action));
        QCOMPARE(run.exitCode, exitCode);
        // Nothing but "*IDN?" reached the switch.
        for (const QString &line : fake.log().split('\n'))
            QVERIFY2(!line.startsWith("write") || line.endsWith("\"*IDN?\\n\""), qPrintable(line));
    }
#endif

#ifdef Q_OS_WIN
    // The 64-bit panel with a 32-bit VISA: in its own system folder, or only in SysWOW64.
    void otherBitness_data()
    {
        QTest::addColumn<bool>("inSystem32");
        QTest::addColumn<QString>("line");
        QTest::newRow("32-bit DLL in system32") << true << "is a 32-bit library; this panel is 64-bit";
        QTest::newRow("only in SysWOW64") << false << "Only a 32-bit VISA is installed";
    }

    void otherBitness()
    {
        QFETCH(bool, inSystem32);
        QFETCH(QString, line);
        wchar_t buf[MAX_PATH];
        UINT n = inSystem32 ? GetSystemDirectoryW(buf, MAX_PATH) : GetSystemWow64DirectoryW(buf, MAX_PATH);
        if (n == 0 || n >= MAX_PATH)
            QSKIP("no SysWOW64 folder here");
        const QString target = QDir(QString::fromWCharArray(buf, int(n))).filePath("visa32.dll");
        QVERIFY2(!QFile::exists(target), qPrintable(target + " is there already"));
        QFile f(target);
        QVERIFY(f.open(QFile::WriteOnly));
        f.write(peHeader(0x14C));
        f.close();
        const Run run = runCheck({{"RQ4076_VISA_LIBRARY", QString()}});
        QFile::remove(target);
        const QString out = QString::fromUtf8(run.output);
        QVERIFY2(out.contains(line), qPrintable(out));
        QVERIFY2(out.contains("What to do: install the 64-bit VISA library."), qPrintable(out));
        QCOMPARE(run.exitCode, 1);
    }
#endif
};

QTEST_GUILESS_MAIN(TestCheck)
#include "tst_check.moc"
