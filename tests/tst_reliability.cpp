// The window survives whatever the VISA library and the instruments do: every call failing in turn,
// hostile identification text, and long runs.

#include "Fixture.h"
#include "SimControl.h"
#include "WarningCatcher.h"
#include "WindowProbe.h"

#include <QComboBox>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QtTest>

namespace {

using namespace fixture;

// Silent instruments time out quickly here.
QString quickInstrument(const QString &resource, const QString &idn)
{
    return instrument(resource, idn, QStringLiteral("timeout-ms = 20"));
}

// The fault runs and the soak share this pair. A session needs two devices so that it can switch
// from one to the other and then lose one.
const QString both = quickInstrument(rsrcA, lineA) + quickInstrument(rsrcB, lineB);

bool allowedWarning(const QString &text)
{
    // Chopping two characters off the warning built for an empty line leaves its fixed beginning.
    // The device's own text may then follow freely, as long as the whole still ends in a full stop
    // and a newline.
    return text == noManagerWarning || text == commandWarning ||
           (text.startsWith(cannotOpenWarning(QString()).chopped(2)) && text.endsWith(".\n"));
}

// The second field of statm counts resident pages, taken here as 4 KiB each: 2500 pages give
// 10000. An unreadable file or a short line gives 0.
long residentKiB()
{
    QFile statm("/proc/self/statm");
    if (!statm.open(QFile::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLong() * 4 : 0;
}

} // namespace

// Both fault injection and the soak drive a real window against one shared simulation, so each
// test configures the simulation before it creates its window.
class TestReliability : public QObject
{
    Q_OBJECT

    SimControl &sim = SimControl::instance();

    // Between operations: enabled controls mean a session to the selected device is open.
    QString invariantBroken(QWidget &window, const QString &when)
    {
        // The mode box stands for all the controls that need an open device. While it is disabled
        // there is nothing to check, because a failed open is a legitimate outcome.
        const bool enabled = child<QWidget>(window, "cbSelectOperationMode")->isEnabled();
        auto *list = child<QListWidget>(window, "lwDevicesList");
        if (!enabled)
            return QString();
        // This must come before currentItem(), which is null when no row is current.
        if (list->currentRow() < 0)
            return when + ": controls enabled with no row selected";
        const QString line = list->currentItem()->text();
        const QString resource = line == lineA ? rsrcA : rsrcB;
        // The whole list is compared, so a session left over from the previously selected device
        // counts as broken just as a missing one does.
        if (sim.openInstruments() != QStringList{resource})
            return when + ": controls enabled but the sessions are " + sim.openInstruments().join(',');
        return QString();
    }

    // The operator's session; returns the first fault found, or nothing.
    QString operatorSession(WarningCatcher &caught)
    {
        ProbeWindow window;
        QStringList broken;
        // Faults are collected rather than ending the session, so the later steps still run after
        // an early one. Only the first is returned, since the rest often follow from it.
        auto check = [&](const QString &when) {
            const QString b = invariantBroken(window, when);
            if (!b.isEmpty())
                broken.append(b);
        };
        auto *list = child<QListWidget>(window, "lwDevicesList");
        long result = 0;
        check("start-up");
        // The list may be empty here, because the injected failure can hit the search for devices
        // itself.
        if (list->count() > 0) {
            list->setCurrentRow(0);
            check("select");
        }
        for (const char *rb : {"rbOFF", "rbPort1", "rbPort2"}) {
            // click() does nothing on a disabled button, so the same steps can run whether or not
            // the device opened.
            child<QRadioButton>(window, rb)->click();
            check(rb);
        }
        child<QComboBox>(window, "cbSelectOperationMode")->setCurrentIndex(1);
        child<QPushButton>(window, "pbStart")->click();
        child<QSpinBox>(window, "spbPulseDuration")->setValue(500);
        child<QPushButton>(window, "pbStop")->click();
        child<QComboBox>(window, "cbSelectOperationMode")->setCurrentIndex(0);
        check("automatic mode");
        // Nothing has changed on the bus at this point, so the selection and its session have to
        // pass the same check as before.
        window.sendNativeMessage(537, &result);
        check("notification");
        if (list->count() > 1) {
            list->setCurrentRow(1);
            check("select another");
        }
        sim.rewrite(quickInstrument(rsrcA, lineA)); // B unplugged
        window.sendNativeMessage(537, &result);
        check("unplugged");
        // invariantBroken() passes any window whose controls are disabled. This covers that gap:
        // with no row selected, not one session may remain.
        if (list->currentRow() < 0 && sim.openSessions() != 0)
            broken.append("sessions left open after the device was closed");
        // The catcher was created before the window, so warnings raised during start-up are judged
        // here too. Each needs a known text, plain format and no busy cursor while it shows.
        for (const CaughtWarning &w : caught.warnings)
            if (!allowedWarning(w.text) || w.format != Qt::PlainText || w.busyCursor)
                broken.append("unexpected warning: " + w.text);
        return broken.isEmpty() ? QString() : broken.first();
    }

private slots:
    // A failure here makes Qt Test skip the other tests, which would mean nothing without the
    // simulated library.
    void initTestCase() { QVERIFY(sim.isLoaded()); }

    void everyCallFailingInTurn();
    void hostileIdentification_data();
    void hostileIdentification();
    void soak();
};

// Runs one whole operator session for each function, call number and status. If the clean run
// called viOpen twice, its three statuses would make six sessions.
void TestReliability::everyCallFailingInTurn()
{
    // A clean run first, to count the calls of each function.
    sim.configure(both);
    {
        // The inner scope ends this catcher before the loop below creates its own.
        WarningCatcher caught;
        QCOMPARE(operatorSession(caught), QString());
        QVERIFY(caught.warnings.isEmpty());
    }
    QMap<QString, int> counts;
    for (const WireCall &c : sim.calls())
        ++counts[c.function];

    const QMap<QString, QList<quint32>> failures = {
        {"viOpenDefaultRM", {0xBFFF0000u}},
        {"viFindRsrc", {0xBFFF0011u, 0xBFFF000Eu}},
        {"viFindNext", {0xBFFF0011u}},
        {"viOpen", {0xBFFF0011u, 0xBFFF0072u, 0xBFFF0015u}},
        {"viClose", {0xBFFF000Eu}},
        {"viWrite", {0xBFFF003Eu, 0xBFFF0015u, 0xBFFF00A6u}},
        {"viRead", {0xBFFF0015u, 0xBFFF003Eu, 0xBFFF00A6u}},
    };
    int points = 0;
    int warned = 0;
    for (auto f = failures.begin(); f != failures.end(); ++f) {
        // A function the clean run never called would give an empty loop and pass unnoticed.
        QVERIFY2(counts.value(f.key()) > 0, qPrintable(f.key()));
        for (int n = 1; n <= counts.value(f.key()); ++n) {
            for (quint32 status : f.value()) {
                // The instrument text is appended after the arg() calls, so a percent sign in it
                // could not be taken for a placeholder. Calls are numbered from 1, and the status
                // is written in hexadecimal.
                sim.configure(QStringLiteral("[manager]\nfail-call = %1 %2 0x%3\n")
                                  .arg(f.key())
                                  .arg(n)
                                  .arg(status, 0, 16) +
                              both);
                WarningCatcher caught;
                const QString fault = operatorSession(caught);
                QVERIFY2(fault.isEmpty(), qPrintable(QString("%1 call %2 failing with 0x%3: %4")
                                                         .arg(f.key())
                                                         .arg(n)
                                                         .arg(status, 0, 16)
                                                         .arg(fault)));
                ++points;
                // Counts sessions that warned, not warnings: three warnings in one session add 1.
                warned += caught.warnings.isEmpty() ? 0 : 1;
            }
        }
    }
    qInfo("fault points survived: %d (%d of them warned the operator)", points, warned);
    // If no failure ever reached the operator, the injection or the catcher would not be working,
    // and the clean results above would prove little.
    QVERIFY(warned > 0);
}

void TestReliability::hostileIdentification_data()
{
    QTest::addColumn<QString>("reply"); // as the configuration writes it
    QTest::addColumn<QString>("line");
    QTest::newRow("HTML") << "\"<b>RQ</b> <img src=x> <a href='y'>A1</a>\\n\""
                          << "<b>RQ</b> <img src=x> <a href='y'>A1</a>";
    // The reply has 99 + 1 + 40 = 140 characters and the expected line has 100, so the cut falls
    // just after the space, and that space is kept.
    QTest::newRow("long") << ("\"" + QString(99, 'L') + " " + QString(40, 'M') + "\"") << QString(99, 'L') + " ";
    QTest::newRow("control characters") << "\"RQ\\x01 \\x07Sw \\x1B[31mA1\\tX\\n\""
                                        << "RQ\x01 \x07Sw \x1B[31mA1\tX";
    // FF and FE never occur in UTF-8, and C3 needs a continuation byte that 28 is not. The
    // expected text goes through fromUtf8() so that it holds the same replacement characters.
    QTest::newRow("invalid UTF-8") << "\"RQ \\xFF\\xFE \\xC3\\x28 A1\\n\""
                                   << QString::fromUtf8("RQ \xFF\xFE \xC3\x28 A1");
    // The three bytes are valid UTF-8 for U+202E, which reverses the display order of what
    // follows, yet the text itself must arrive unchanged.
    QTest::newRow("right-to-left mark") << "\"RQ \\xE2\\x80\\xAE Sw A1\\n\"" << QString::fromUtf8("RQ \xE2\x80\xAE Sw A1");
}

void TestReliability::hostileIdentification()
{
    QFETCH(QString, reply);
    QFETCH(QString, line);
    // The two-argument arg() fills both places in one pass, so the reply is not searched for
    // placeholders.
    sim.configure(QStringLiteral("[instrument]\nresource = %1\nreply *IDN? = %2\n").arg(rsrcA, reply));
    WarningCatcher caught;
    MainWindow window;
    window.show();
    auto *list = child<QListWidget>(window, "lwDevicesList");
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->item(0)->text(), line);
    list->setCurrentRow(0);
    QVERIFY(child<QComboBox>(window, "cbSelectOperationMode")->isEnabled());
    renderPicture(window); // the caption draws without harm
    window.grab();

    // The same text in a warning stays plain text.
    sim.rewrite(QStringLiteral("[instrument]\nresource = %1\nreply *IDN? = %2\nfaults = open\n").arg(rsrcA, reply));
    // Selecting the row that is already current changes nothing, so the selection is cleared first
    // to force a new attempt to open, which the rewritten configuration makes fail.
    list->setCurrentRow(-1);
    list->setCurrentRow(0);
    // The warning may arrive only once the event loop runs, hence the waiting comparison.
    QTRY_COMPARE(caught.warnings.size(), 1);
    QCOMPARE(caught.warnings.first().format, Qt::PlainText);
    QCOMPARE(caught.warnings.first().text, cannotOpenWarning(line));
}

void TestReliability::soak()
{
    sim.configure(both);
    WarningCatcher caught;
    ProbeWindow window;
    auto *list = child<QListWidget>(window, "lwDevicesList");
    long result = 0;
    auto cycle = [&](int i) {
        // The row changes on every cycle, so each one closes a device and opens the other. With
        // the choice of port the pattern repeats every six cycles.
        list->setCurrentRow(i % 2);
        child<QRadioButton>(window, i % 3 == 0 ? "rbPort1" : "rbPort2")->click();
        window.sendNativeMessage(537, &result);
        // The simulation's call log would otherwise grow with the run and be measured as growth of
        // the window.
        if (i % 50 == 0)
            sim.clearLog();
    };
    // An unset, non-numeric, zero or negative value falls back to 10000.
    const int cycles = qEnvironmentVariableIntValue("RQ4076_SOAK_CYCLES") > 0
                           ? qEnvironmentVariableIntValue("RQ4076_SOAK_CYCLES")
                           : 10000;
    // The first tenth lets caches and the heap settle before the first reading: of 10000 cycles,
    // 1000 warm up and 9000 are measured.
    for (int i = 0; i < cycles / 10; ++i)
        cycle(i);
    const long before = residentKiB();
    for (int i = cycles / 10; i < cycles; ++i)
        cycle(i);
    const long after = residentKiB();
    qInfo("soak: %d cycles, resident %ld KiB after warm-up, %ld KiB at the end", cycles, before, after);
    // The totals must not depend on the number of cycles. One handle lost per cycle would show up
    // here as thousands.
    QCOMPARE(sim.openSessions(), 2);
    QCOMPARE(sim.openFindLists(), 1);
    QVERIFY(caught.warnings.isEmpty());
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer holds freed memory back; its leak checker speaks for this build instead.
    Q_UNUSED(before);
    Q_UNUSED(after);
#else
    // Over 9000 measured cycles the limit allows about 466 bytes each, so small one-off growth
    // passes and a steady leak of more does not.
    QVERIFY2(after - before < 4096, "resident memory grew by more than 4 MiB");
#endif
}

QTEST_MAIN(TestReliability)
#include "tst_reliability.moc"
