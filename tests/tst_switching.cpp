// Manual and automatic switching through the window, and what each action puts on the wire.

#include "Fixture.h"
#include "SimControl.h"
#include "WarningCatcher.h"
#include "WindowProbe.h"

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QtTest>

namespace {

const char *const rsrc = fixture::rsrcA;

QString switchConfig(const QString &extra = QString())
{
    return fixture::instrument(rsrc, fixture::lineA, "position = PORT1\ntimeout-ms = 20\n" + extra);
}

// The seven operating controls' enabled states, as a word: radios, spin, start, stop, mode box.
QString controls(QWidget &w)
{
    QString s;
    for (const char *name :
         {"rbOFF", "rbPort1", "rbPort2", "spbPulseDuration", "pbStart", "pbStop", "cbSelectOperationMode"})
        s += child<QWidget>(w, name)->isEnabled() ? '1' : '0';
    return s;
}

const QString manual = "1110001";
const QString autoIdle = "0001111";
const QString autoStarted = "0001011";
const QString autoStopped = "0001101";

void perform(QWidget &w, const QString &action)
{
    const QString verb = action.section(':', 0, 0);
    const QString arg = action.section(':', 1);
    if (verb == "click")
        child<QAbstractButton>(w, arg.toLatin1().constData())->click();
    else if (verb == "mode")
        child<QComboBox>(w, "cbSelectOperationMode")->setCurrentIndex(arg.toInt());
    else if (verb == "duration")
        child<QSpinBox>(w, "spbPulseDuration")->setValue(arg.toInt());
    else
        qFatal("unknown action %s", qPrintable(action));
}

} // namespace

class TestSwitching : public QObject
{
    Q_OBJECT

    SimControl &sim = SimControl::instance();

    void open(QWidget &window)
    {
        child<QListWidget>(window, "lwDevicesList")->setCurrentRow(0);
        QCOMPARE(controls(window), manual);
    }

private slots:
    void initTestCase() { QVERIFY(sim.isLoaded()); }

    void operatorActions_data();
    void operatorActions();
    void manualSetThatFails();
    void stateReplyAtOpen_data();
    void stateReplyAtOpen();
    void pulseModeRunsInTheSwitch();
};

void TestSwitching::operatorActions_data()
{
    QTest::addColumn<QStringList>("before"); // actions done first
    QTest::addColumn<QString>("action");     // the action whose wire is checked
    QTest::addColumn<QStringList>("wire");   // what it sends, in order
    QTest::addColumn<QString>("controls");   // enabled states afterwards
    QTest::addColumn<int>("picture");        // the state drawn afterwards
    QTest::addColumn<QString>("checked");    // the radio button checked afterwards

    QTest::newRow("OFF") << QStringList() << "click:rbOFF" << QStringList{"SWITCH:STATE OFF\n"} << manual << 0
                         << "rbOFF";
    QTest::newRow("RF 1, already checked") << QStringList() << "click:rbPort1"
                                           << QStringList{"SWITCH:STATE PORT1\n"} << manual << 1 << "rbPort1";
    QTest::newRow("RF 2") << QStringList() << "click:rbPort2" << QStringList{"SWITCH:STATE PORT2\n"} << manual
                          << 2 << "rbPort2";
    QTest::newRow("to automatic") << QStringList() << "mode:1" << QStringList() << autoIdle << 1 << "rbPort1";
    QTest::newRow("Start with 250") << QStringList{"mode:1", "duration:250"} << "click:pbStart"
                                    << QStringList{"SWITCH:STATE:PULSE 250\n", "SWITCH:STATE:PULSE START\n"}
                                    << autoStarted << 1 << "rbPort1";
    QTest::newRow("Stop without Start")
        << QStringList{"mode:1"} << "click:pbStop" << QStringList{"SWITCH:STATE:PULSE STOP\n"} << autoStopped
        << 1 << "rbPort1";
    QTest::newRow("Start after Stop") << QStringList{"mode:1", "click:pbStop"} << "click:pbStart"
                                      << QStringList{"SWITCH:STATE:PULSE 1\n", "SWITCH:STATE:PULSE START\n"}
                                      << autoStarted << 1 << "rbPort1";
    QTest::newRow("duration 10000 while running")
        << QStringList{"mode:1", "click:pbStart"} << "duration:10000"
        << QStringList{"SWITCH:STATE:PULSE 10000\n"} << autoStarted << 1 << "rbPort1";
    QTest::newRow("back to manual") << QStringList{"click:rbPort2", "mode:1", "click:pbStart"} << "mode:0"
                                    << QStringList{"SWITCH:STATE:PULSE STOP\n"} << manual << 2 << "rbPort2";
}

void TestSwitching::operatorActions()
{
    QFETCH(QStringList, before);
    QFETCH(QString, action);
    QFETCH(QStringList, wire);
    QFETCH(QString, controls);
    QFETCH(int, picture);
    QFETCH(QString, checked);

    sim.configure(switchConfig());
    WarningCatcher warnings;
    MainWindow window;
    open(window);
    for (const QString &a : before)
        perform(window, a);
    sim.clearLog();
    perform(window, action);

    QList<QByteArray> expected;
    for (const QString &w : wire)
        expected.append(w.toLatin1());
    QCOMPARE(sim.writes(), expected);
    QVERIFY(sim.calls("viRead").isEmpty()); // nothing reads the switch back
    QCOMPARE(::controls(window), controls);
    QCOMPARE(pictureState(renderPicture(window)), picture);
    QVERIFY(child<QRadioButton>(window, checked.toLatin1().constData())->isChecked());
    QVERIFY(warnings.warnings.isEmpty());
}

void TestSwitching::manualSetThatFails()
{
    sim.configure(switchConfig("fail-command = SWITCH:STATE PORT2"));
    WarningCatcher warnings;
    MainWindow window;
    open(window);
    sim.clearLog();
    child<QRadioButton>(window, "rbPort2")->click();

    QCOMPARE(sim.writes(), QList<QByteArray>{"SWITCH:STATE PORT2\n"});
    QCOMPARE(sim.position(rsrc), 1); // the switch did not move
    QTRY_COMPARE(warnings.warnings.size(), 1);
    QCOMPARE(warnings.warnings.first().title, QString("Предупреждение"));
    QCOMPARE(warnings.warnings.first().text, fixture::commandWarning);
    QCOMPARE(warnings.warnings.first().buttons, 1);
    QVERIFY(warnings.warnings.first().hasParent);
    // Nothing rolls back: the picture and the check mark keep the requested state.
    QCOMPARE(pictureState(renderPicture(window)), 2);
    QVERIFY(child<QRadioButton>(window, "rbPort2")->isChecked());
    QCOMPARE(controls(window), manual);
}

void TestSwitching::stateReplyAtOpen_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("checked");
    QTest::newRow("PORT2") << "\"PORT2\\n\"" << 2 << "rbPort2";
    QTest::newRow("OFF") << "\"OFF\\n\"" << 0 << "rbOFF";
    QTest::newRow("PORT1") << "\"PORT1\\n\"" << 1 << "rbPort1";
    QTest::newRow("OFF PORT1") << "\"OFF PORT1\"" << 0 << "rbOFF";
    QTest::newRow("port1") << "\"port1\"" << 0 << "rbOFF";
    QTest::newRow("empty") << "\"\"" << 0 << "rbOFF";
    QTest::newRow("failed read") << "none" << 0 << "rbOFF";
}

void TestSwitching::stateReplyAtOpen()
{
    QFETCH(QString, reply);
    QFETCH(int, state);
    QFETCH(QString, checked);
    sim.configure(switchConfig("reply SWITCH:STATE? = " + reply));
    WarningCatcher warnings;
    MainWindow window;
    open(window);
    QCOMPARE(sim.writes(rsrc).mid(2),
             (QList<QByteArray>{"SWITCH:STATE:PULSE STOP\n", "SWITCH:STATE?\n"})); // and no set command
    QCOMPARE(pictureState(renderPicture(window)), state);
    QVERIFY(child<QRadioButton>(window, checked.toLatin1().constData())->isChecked());
    QVERIFY(warnings.warnings.isEmpty());
}

void TestSwitching::pulseModeRunsInTheSwitch()
{
    sim.configure(switchConfig());
    MainWindow window;
    open(window);
    perform(window, "mode:1");
    perform(window, "duration:20");
    perform(window, "click:pbStart");
    QCOMPARE(sim.pulsing(rsrc), 20);
    QTRY_COMPARE(sim.position(rsrc), 2); // it alternates on its own clock
    QTRY_COMPARE(sim.position(rsrc), 1);
    perform(window, "mode:0");
    QCOMPARE(sim.pulsing(rsrc), 0);
}

QTEST_MAIN(TestSwitching)
#include "tst_switching.moc"
