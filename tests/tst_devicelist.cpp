// The device list, opening and closing devices, and device-change notifications.

#include "Fixture.h"
#include "DeviceWatcher.h"
#include "SimControl.h"
#include "WarningCatcher.h"
#include "WindowProbe.h"

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QtTest>

namespace {

using namespace fixture;

// The two instruments stand at different positions, so the radio button or picture state after an
// open tells which of them was opened. A comes first, so a search for B meets A on the way.
const QString bothSwitches =
    instrument(rsrcA, lineA, "position = PORT1") + instrument(rsrcB, lineB, "position = PORT2");

// rbOFF is enabled in manual mode and pbStart in automatic mode, so checking one of them alone
// would miss a mode. A false result means that all three widgets are disabled, which the tests
// expect when no device is open.
bool controlsEnabled(QWidget &w)
{
    return child<QWidget>(w, "cbSelectOperationMode")->isEnabled() ||
           child<QWidget>(w, "rbOFF")->isEnabled() || child<QWidget>(w, "pbStart")->isEnabled();
}

// startUp() has a local variable of the same name and must call this as ::rows.
QStringList rows(QWidget &w)
{
    QStringList r;
    auto *list = child<QListWidget>(w, "lwDevicesList");
    for (int i = 0; i < list->count(); ++i)
        r.append(list->item(i)->text());
    return r;
}

int currentRow(QWidget &w)
{
    return child<QListWidget>(w, "lwDevicesList")->currentRow();
}

// A device-change notification as the system gives it: a burst of kernel events.
void notifyDeviceChange(QWidget &w, int events = 1)
{
    auto *watcher = w.findChild<DeviceWatcher *>();
    QVERIFY(watcher);
    for (int i = 0; i < events; ++i)
        watcher->deviceEvent();
}

} // namespace

// Each test configures the simulated instruments, then builds a window, whose constructor runs the
// first search, and compares what the window shows with what the simulator logged. The simulator
// is one shared instance, so a test that counts calls clears the log just before the step it
// measures. Notifications arrive in two ways: through the watcher, which answers after a quiet
// time, and as a native message, which has normally refreshed by the time it returns.
class TestDeviceList : public QObject
{
    Q_OBJECT

    SimControl &sim = SimControl::instance();

    // Waits for the refresh that a notification gives: one more device search.
    bool waitForRefresh(int searchesBefore)
    {
        // qWaitFor runs the event loop while it polls; without that the watcher's quiet time could
        // not run out. It returns false after 5 seconds. Callers that have just cleared the log
        // pass 0.
        return QTest::qWaitFor([&] { return sim.calls("viFindRsrc").size() > searchesBefore; }, 5000);
    }

private slots:
    void initTestCase() { QVERIFY(sim.isLoaded()); }
    // Runs after each test function and data row. An override cursor left behind would apply to
    // the whole application and carry over into the next test.
    void cleanup() { QCOMPARE(QApplication::overrideCursor(), nullptr); }

    void startUp_data();
    void startUp();
    void selectingARowOpensIt_data();
    void selectingARowOpensIt();
    void selectingAnotherRowClosesTheFirst();
    void notificationReopensAttachedDevice();
    void burstOfEventsGivesOneRefresh();
    void windowsDeviceChangeMessage();
    void burstDuringAWarningRefreshesOnceAfterIt();
    void removedDeviceIsClosed();
    void failedOpenWarnsAndIsRetried();
    void identificationShownAsPlainText();
    void sameLineTwice();
    void manySelectAndRefreshCycles();
};

void TestDeviceList::startUp_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("warnings");
    QTest::newRow("none") << "" << QStringList() << QStringList();
    QTest::newRow("two") << bothSwitches << QStringList{lineA, lineB} << QStringList();
    // The configuration still holds both switches, so the empty list comes from the failed manager
    // and not from a lack of instruments.
    QTest::newRow("no resource manager")
        << ("[manager]\nopen = fail\n" + bothSwitches) << QStringList()
        << QStringList{noManagerWarning};
}

void TestDeviceList::startUp()
{
    QFETCH(QString, config);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, warnings);
    sim.configure(config);
    // The catcher must exist before the window, because the constructor itself searches and may
    // warn.
    WarningCatcher caught;
    MainWindow window;
    QCOMPARE(::rows(window), rows);
    QCOMPARE(currentRow(window), -1);
    QVERIFY(!controlsEnabled(window));
    QCOMPARE(pictureState(renderPicture(window)), 0);
    QVERIFY(captionBox(renderPicture(window)).isEmpty());
    QCOMPARE(sim.openSessions(), 0);
    QCOMPARE(caught.texts(), warnings);
    for (const CaughtWarning &w : caught.warnings) {
        QCOMPARE(w.title, QString("Предупреждение"));
        QCOMPARE(w.format, Qt::PlainText);
        QVERIFY(!w.busyCursor);
        QCOMPARE(w.buttons, 1);
    }
}

void TestDeviceList::selectingARowOpensIt_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("stops");
    // Opening puts the box back to manual mode. From index 0 that changes nothing and one stop is
    // expected; from index 1 the box really changes, and a second stop is expected.
    QTest::newRow("manual mode shown") << 0 << 1;
    QTest::newRow("automatic mode shown") << 1 << 2;
}

void TestDeviceList::selectingARowOpensIt()
{
    QFETCH(int, mode);
    QFETCH(int, stops);
    sim.configure(bothSwitches);
    WarningCatcher caught;
    MainWindow window;
    auto *combo = child<QComboBox>(window, "cbSelectOperationMode");
    combo->setCurrentIndex(mode); // disabled, but the box keeps its index from an earlier device
    sim.clearLog();
    child<QListWidget>(window, "lwDevicesList")->setCurrentRow(1);

    // A is identified on the way to B, then B gets the stop command(s) and the state query.
    QCOMPARE(sim.writes(rsrcA), QList<QByteArray>{"*IDN?\n"});
    // With two stops this builds four writes: identification, stop, stop, state query. The query
    // comes last, so the position shown is the one the switch has after the stop.
    QList<QByteArray> expected{"*IDN?\n"};
    for (int i = 0; i < stops; ++i)
        expected.append("SWITCH:STATE:PULSE STOP\n");
    expected.append("SWITCH:STATE?\n");
    QCOMPARE(sim.writes(rsrcB), expected);

    QCOMPARE(combo->currentIndex(), 0);
    QVERIFY(combo->isEnabled());
    QVERIFY(child<QRadioButton>(window, "rbOFF")->isEnabled());
    QVERIFY(!child<QPushButton>(window, "pbStart")->isEnabled());
    QVERIFY(!child<QPushButton>(window, "pbStop")->isEnabled());
    QVERIFY(!child<QSpinBox>(window, "spbPulseDuration")->isEnabled());
    QVERIFY(child<QRadioButton>(window, "rbPort2")->isChecked());
    const QImage picture = renderPicture(window);
    QCOMPARE(pictureState(picture), 2);
    QVERIFY(!captionBox(picture).isEmpty());
    // The manager session and B's; the session that identified A is closed again.
    QCOMPARE(sim.openSessions(), 2);
    QVERIFY(caught.warnings.isEmpty());
}

void TestDeviceList::selectingAnotherRowClosesTheFirst()
{
    sim.configure(bothSwitches);
    MainWindow window;
    auto *list = child<QListWidget>(window, "lwDevicesList");
    list->setCurrentRow(1);
    // B has to be pulsing before the change of row: if it were idle, the check that its pulses run
    // on would prove nothing.
    child<QComboBox>(window, "cbSelectOperationMode")->setCurrentIndex(1);
    child<QPushButton>(window, "pbStart")->click();
    sim.clearLog();
    list->setCurrentRow(0);

    // B's session is closed before anything else, and nothing is sent to it: its pulse mode runs on.
    const QList<WireCall> calls = sim.calls();
    QVERIFY(calls.size() > 2);
    QCOMPARE(calls.at(0).function, QString("viClose"));
    QCOMPARE(calls.at(1).function, QString("viClose"));
    QVERIFY(sim.writes(rsrcB).isEmpty());
    QVERIFY(sim.pulsing(rsrcB) > 0);
    QCOMPARE(sim.writes(rsrcA).last(), QByteArray("SWITCH:STATE?\n"));
    QCOMPARE(sim.openSessions(), 2);
    QVERIFY(child<QRadioButton>(window, "rbPort1")->isChecked());
}

// Unlike a change to another row, a refresh reopens the same device, and opening stops its pulses:
// pulsing() goes from above 0 to 0.
void TestDeviceList::notificationReopensAttachedDevice()
{
    sim.configure(bothSwitches);
    WarningCatcher caught;
    MainWindow window;
    child<QListWidget>(window, "lwDevicesList")->setCurrentRow(1);
    child<QComboBox>(window, "cbSelectOperationMode")->setCurrentIndex(1);
    child<QPushButton>(window, "pbStart")->click();
    QVERIFY(sim.pulsing(rsrcB) > 0);

    sim.clearLog();
    notifyDeviceChange(window);
    QVERIFY(waitForRefresh(0));

    QCOMPARE(rows(window), (QStringList{lineA, lineB}));
    QCOMPARE(currentRow(window), 1);
    QCOMPARE(child<QComboBox>(window, "cbSelectOperationMode")->currentIndex(), 0);
    QVERIFY(child<QRadioButton>(window, "rbOFF")->isEnabled());
    // The refresh's identification, the open's, then the stop (the box was automatic) twice.
    QCOMPARE(sim.writes(rsrcB), (QList<QByteArray>{"*IDN?\n", "*IDN?\n", "SWITCH:STATE:PULSE STOP\n",
                                                   "SWITCH:STATE:PULSE STOP\n", "SWITCH:STATE?\n"}));
    QCOMPARE(sim.pulsing(rsrcB), 0);
    QCOMPARE(sim.openSessions(), 2);
    QVERIFY(caught.warnings.isEmpty());
}

void TestDeviceList::burstOfEventsGivesOneRefresh()
{
    sim.configure(bothSwitches);
    MainWindow window;
    child<QListWidget>(window, "lwDevicesList")->setCurrentRow(0);
    sim.clearLog();
    notifyDeviceChange(window, 8);
    QVERIFY(waitForRefresh(0));
    // waitForRefresh() returns once a search is logged. Three more quiet times leave room for a
    // second refresh, which would raise the count from 2 to 4.
    QTest::qWait(3 * DeviceWatcher::quietMs);
    // One refresh: one search to list, one to reopen.
    QCOMPARE(sim.calls("viFindRsrc").size(), 2);
    QCOMPARE(currentRow(window), 0);
}

void TestDeviceList::windowsDeviceChangeMessage()
{
    sim.configure(bothSwitches);
    ProbeWindow window;
    child<QListWidget>(window, "lwDevicesList")->setCurrentRow(0);
    sim.clearLog();

    long result = 7;
    QVERIFY(!window.sendNativeMessage(0x0113, &result)); // a timer message goes to Qt
    QVERIFY(sim.calls().isEmpty());
    // The handler is expected to overwrite this 7, so the 0 below shows that it set the result
    // itself.
    result = 7;
    QVERIFY(window.sendNativeMessage(537, &result));
    QCOMPARE(result, 0L);
    QCOMPARE(sim.calls("viFindRsrc").size(), 2); // the refresh ran before the message was answered
    QCOMPARE(currentRow(window), 0);
}

void TestDeviceList::burstDuringAWarningRefreshesOnceAfterIt()
{
    // Every refresh warns: the resource manager cannot be opened.
    sim.configure("[manager]\nopen = fail\n");
    WarningCatcher caught;
    ProbeWindow window;
    QTRY_COMPARE(caught.warnings.size(), 1); // the first refresh, at start-up
    sim.clearLog();

    // Five more device-change messages arrive while the next refresh's warning is open.
    bool burstSent = false;
    // Runs while a warning's box is open. The later refresh warns too, so without the flag each
    // box would send five more messages and the refreshes would not come to an end.
    caught.whileOpen = [&](const CaughtWarning &) {
        if (burstSent)
            return;
        burstSent = true;
        long result = 7;
        for (int i = 0; i < 5; ++i) {
            QVERIFY(window.sendNativeMessage(537, &result));
            QCOMPARE(result, 0L);
        }
    };
    long result = 0;
    QVERIFY(window.sendNativeMessage(537, &result));
    QVERIFY(burstSent);
    // That refresh, then exactly one more after its box closed; never two boxes at once.
    QCOMPARE(caught.warnings.size(), 3);
    for (const CaughtWarning &w : caught.warnings)
        QCOMPARE(w.boxesOpen, 1);
    QCOMPARE(sim.calls("viOpenDefaultRM").size(), 2);
}

void TestDeviceList::removedDeviceIsClosed()
{
    sim.configure(bothSwitches);
    WarningCatcher caught;
    ProbeWindow window;
    child<QListWidget>(window, "lwDevicesList")->setCurrentRow(1);
    QVERIFY(!captionBox(renderPicture(window)).isEmpty());

    // B disappears while its session is open. The refresh has to close it, clear the selection and
    // reset the picture, and it must do so without a warning.
    sim.rewrite(instrument(rsrcA, lineA));
    long result = 0;
    window.sendNativeMessage(537, &result);
    QCOMPARE(rows(window), QStringList{lineA});
    QCOMPARE(currentRow(window), -1);
    QVERIFY(!controlsEnabled(window));
    QCOMPARE(pictureState(renderPicture(window)), 0);
    QVERIFY(captionBox(renderPicture(window)).isEmpty());
    QCOMPARE(sim.openSessions(), 0);

    // No device is selected any more: plugging it back in opens nothing by itself.
    sim.rewrite(bothSwitches);
    window.sendNativeMessage(537, &result);
    QCOMPARE(rows(window), (QStringList{lineA, lineB}));
    QCOMPARE(currentRow(window), -1);
    QCOMPARE(sim.openSessions(), 0);

    // All gone.
    child<QListWidget>(window, "lwDevicesList")->setCurrentRow(0);
    sim.rewrite("");
    window.sendNativeMessage(537, &result);
    QVERIFY(rows(window).isEmpty());
    QVERIFY(!controlsEnabled(window));
    QCOMPARE(sim.openSessions(), 0);
    QVERIFY(caught.warnings.isEmpty());
}

// The viOpen calls count up over the whole test: 1 and 2 list A and B at start-up, 3 and 4 try A
// and B for the selection, 5 and 6 list again after the first message, 7 and 8 try to reopen. From
// 9 on nothing fails. One viOpen more or less in these steps would move the faults to the wrong
// place.
void TestDeviceList::failedOpenWarnsAndIsRetried()
{
    // B answers every search but cannot be opened twice: at the selection (the fourth viOpen) and at
    // the reopen after the first notification (the eighth).
    sim.configure("[manager]\nfail-call = viOpen 4 0xBFFF0072\nfail-call = viOpen 8 0xBFFF0072\n" +
                  bothSwitches);
    WarningCatcher caught;
    ProbeWindow window;
    child<QListWidget>(window, "lwDevicesList")->setCurrentRow(1);

    QTRY_COMPARE(caught.warnings.size(), 1);
    QCOMPARE(caught.warnings.first().text, cannotOpenWarning(lineB));
    QCOMPARE(caught.warnings.first().title, QString("Предупреждение"));
    QVERIFY(!caught.warnings.first().busyCursor);
    QVERIFY(!controlsEnabled(window));
    // The row stays selected although the device is not open, and so the next refresh tries it
    // again. A removed device loses its row and is not retried.
    QCOMPARE(currentRow(window), 1);
    QCOMPARE(sim.openSessions(), 1); // the manager session, until the next close

    // Still failing at the next notification: warned again.
    long result = 0;
    window.sendNativeMessage(537, &result);
    QTRY_COMPARE(caught.warnings.size(), 2);
    QVERIFY(!controlsEnabled(window));
    QCOMPARE(currentRow(window), 1);

    // Once it can be opened, the next notification opens it.
    window.sendNativeMessage(537, &result);
    QCOMPARE(caught.warnings.size(), 2);
    QCOMPARE(currentRow(window), 1);
    QVERIFY(controlsEnabled(window));
    QCOMPARE(sim.openSessions(), 2);
}

void TestDeviceList::identificationShownAsPlainText()
{
    const QString html = "<b>RQ</b> <i>Switches</i> <a href='x'>X1</a> &amp;";
    sim.configure(instrument(rsrcA, html));
    WarningCatcher caught;
    MainWindow window;
    QCOMPARE(rows(window), QStringList{html});
    // The fault is added after start-up, because an instrument that cannot be opened could not
    // have been identified and listed. Selecting the row then fails and puts the line into the
    // warning.
    sim.rewrite(instrument(rsrcA, html, "faults = open"));
    child<QListWidget>(window, "lwDevicesList")->setCurrentRow(0);
    QTRY_COMPARE(caught.warnings.size(), 1);
    QCOMPARE(caught.warnings.first().format, Qt::PlainText);
    QVERIFY(caught.warnings.first().text.contains(html));
}

// Rows are matched by text, not by number: selecting row 1 opens A, which stands at PORT1, and
// after the refresh the selection is on row 0, the first with that text.
void TestDeviceList::sameLineTwice()
{
    sim.configure(instrument(rsrcA, lineA, "position = PORT1") +
                  instrument(rsrcB, lineA, "position = PORT2"));
    ProbeWindow window;
    QCOMPARE(rows(window), (QStringList{lineA, lineA}));
    child<QListWidget>(window, "lwDevicesList")->setCurrentRow(1);
    // The line finds the first instrument that gives it.
    QVERIFY(child<QRadioButton>(window, "rbPort1")->isChecked());
    long result = 0;
    window.sendNativeMessage(537, &result);
    QCOMPARE(currentRow(window), 0);
}

void TestDeviceList::manySelectAndRefreshCycles()
{
    sim.configure(bothSwitches);
    WarningCatcher caught;
    ProbeWindow window;
    auto *list = child<QListWidget>(window, "lwDevicesList");
    long result = 0;
    for (int i = 0; i < 1000; ++i) {
        list->setCurrentRow(i % 2);
        window.sendNativeMessage(537, &result);
        // Keeps the log from growing over a thousand cycles; the checks below do not read it.
        if (i % 100 == 0)
            sim.clearLog();
    }
    QCOMPARE(currentRow(window), 1);
    // A session left open in each cycle would add up to about a thousand here.
    QCOMPARE(sim.openSessions(), 2);
    QVERIFY(caught.warnings.isEmpty());
}

// QTEST_MAIN creates the QApplication that widgets need. The .moc include follows because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestDeviceList)
#include "tst_devicelist.moc"
