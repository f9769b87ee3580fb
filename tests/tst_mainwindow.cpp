// The window as built: its form, start-up state, connections, exit and first activation.

#include "Fixture.h"
#include "SimControl.h"
#include "WarningCatcher.h"
#include "WindowProbe.h"

#include <QAction>
#include <QBoxLayout>
#include <QComboBox>
#include <QGraphicsView>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QtTest>

namespace {

using fixture::rsrcA;
// PORT2 differs from the start-up picture state 0, so a state that was really read from the
// instrument can be told from the default.
const QString oneSwitch = fixture::instrument(rsrcA, fixture::lineA, "position = PORT2");
const char *const noSwitch = "# nothing attached\n";

// Kept outside the test class because the message handler is a plain function and cannot reach its
// members.
QStringList connectWarnings;
QtMessageHandler previousHandler = nullptr;

// A connection by name that finds no signal or slot fails at run time with a mere warning, so the
// handler keeps those messages for everyConnectionReachesItsSlot(). It passes each message on, so
// the test log still shows it; previousHandler must therefore be set, which initTestCase() does.
void collectConnectWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QLatin1String("QObject::connect")))
        connectWarnings.append(message);
    previousHandler(type, context, message);
}

// The casts go through the types that show a text; QAbstractButton covers both radio and push
// buttons. A type that is not listed, such as the list widget or the splitter, gives an empty
// string, which is what its table row expects.
QString textOf(QObject *object)
{
    if (auto *a = qobject_cast<QAction *>(object))
        return a->text();
    if (auto *b = qobject_cast<QAbstractButton *>(object))
        return b->text();
    if (auto *l = qobject_cast<QLabel *>(object))
        return l->text();
    if (auto *g = qobject_cast<QGroupBox *>(object))
        return g->title();
    if (auto *m = qobject_cast<QMenu *>(object))
        return m->title();
    if (auto *c = qobject_cast<QComboBox *>(object))
        return c->currentText();
    if (auto *s = qobject_cast<QSpinBox *>(object))
        return s->text();
    return QString();
}

} // namespace

// Apart from the one that starts the real program, the tests build their own window and check its
// object tree, the bytes that the simulator logs for its controls, or the exit code of the event
// loop. A window that is not activated leaves the list without a selection, so a test that needs
// an open device selects the row itself or activates the window. The message handler stays
// installed from initTestCase() to cleanupTestCase().
class TestMainWindow : public QObject
{
    Q_OBJECT

    SimControl &sim = SimControl::instance();

private slots:
    void initTestCase()
    {
        QVERIFY(sim.isLoaded());
        previousHandler = qInstallMessageHandler(collectConnectWarnings);
    }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void formObjects_data();
    void formObjects();
    void formLayout();
    void startState();
    void sizes();
    void everyConnectionReachesItsSlot();
    void firstActivationOpensFirstDevice_data();
    void firstActivationOpensFirstDevice();
    void exitCommandEndsWithZero();
    void closingTheWindowEndsWithZero();
    void programExitsThroughExitCommand();
};

void TestMainWindow::formObjects_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("text");
    // The name serves both as the row's tag and as the object name to look for.
    auto row = [](const char *name, const char *cls, const char *parent, bool enabled, const QString &text) {
        QTest::newRow(name) << name << cls << parent << enabled << text;
    };
    row("mExit", "QAction", "MainWindow", true, "Выход");
    row("centralWidget", "QWidget", "MainWindow", true, "");
    row("lwDevicesList", "QListWidget", "centralWidget", true, "");
    // Disabled because no device is open. The group box and the splitter stay enabled, since a
    // disabled container would disable its children whatever they were set to.
    row("cbSelectOperationMode", "QComboBox", "centralWidget", false, "Ручной режим");
    row("gvSwitchPicture", "QGraphicsView", "centralWidget", true, "");
    row("rbOFF", "QRadioButton", "centralWidget", false, "OFF");
    row("rbPort1", "QRadioButton", "centralWidget", false, "RF 1");
    row("rbPort2", "QRadioButton", "centralWidget", false, "RF 2");
    row("gbAutoMode", "QGroupBox", "centralWidget", true, "Автоматический режим");
    row("splitter", "QSplitter", "gbAutoMode", true, "");
    row("labelPulseDuration", "QLabel", "splitter", true, "Длительность, мс");
    row("spbPulseDuration", "QSpinBox", "splitter", false, "1");
    row("pbStart", "QPushButton", "splitter", false, "Старт");
    row("pbStop", "QPushButton", "splitter", false, "Стоп");
    row("menuBar", "QMenuBar", "MainWindow", true, "");
    row("menu", "QMenu", "menuBar", true, "Файл");
}

void TestMainWindow::formObjects()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parent);
    QFETCH(bool, enabled);
    QFETCH(QString, text);
    sim.configure(noSwitch);
    MainWindow window;
    QCOMPARE(window.objectName(), QString("MainWindow"));
    // Searches all levels below the window, so the direct parent is compared separately.
    QObject *object = window.findChild<QObject *>(name);
    QVERIFY(object);
    QCOMPARE(object->metaObject()->className(), className.toLatin1().constData());
    QCOMPARE(object->parent()->objectName(), parent);
    // A QAction is not a widget and has its own isEnabled(); mExit is the one row that takes the
    // second branch.
    if (auto *widget = qobject_cast<QWidget *>(object))
        QCOMPARE(widget->isEnabled(), enabled);
    else
        QCOMPARE(qobject_cast<QAction *>(object)->isEnabled(), enabled);
    QCOMPARE(textOf(object), text);
}

void TestMainWindow::formLayout()
{
    sim.configure(noSwitch);
    MainWindow window;
    auto *central = child<QWidget>(window, "centralWidget");
    QCOMPARE(window.centralWidget(), central);
    // The checks go from the outside in: a row with the device list on the left and a column on
    // the right, which holds the mode box and, below it, the picture beside the radio buttons and
    // then the automatic-mode group.
    auto *outer = qobject_cast<QHBoxLayout *>(central->layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QString("horizontalLayout_2"));
    QCOMPARE(outer->spacing(), 6);
    QCOMPARE(outer->contentsMargins(), QMargins(11, 11, 11, 11));

    auto layoutAt = [](QLayout *l, int i) { return l->itemAt(i)->layout(); };
    QLayout *left = layoutAt(outer, 0);
    QCOMPARE(left->objectName(), QString("horizontalLayout"));
    QCOMPARE(left->itemAt(0)->widget(), child<QWidget>(window, "lwDevicesList"));
    QCOMPARE(left->itemAt(0)->alignment(), Qt::AlignLeft);

    QLayout *right = layoutAt(outer, 1);
    QCOMPARE(right->objectName(), QString("verticalLayout"));
    QCOMPARE(right->itemAt(0)->widget(), child<QWidget>(window, "cbSelectOperationMode"));
    QCOMPARE(right->itemAt(0)->alignment(), Qt::AlignTop);
    QLayout *v2 = layoutAt(right, 1);
    QCOMPARE(v2->objectName(), QString("verticalLayout_2"));
    QLayout *h3 = layoutAt(v2, 0);
    QCOMPARE(h3->objectName(), QString("horizontalLayout_3"));
    QCOMPARE(h3->itemAt(0)->widget(), child<QWidget>(window, "gvSwitchPicture"));
    QLayout *v3 = layoutAt(h3, 1);
    QCOMPARE(v3->objectName(), QString("verticalLayout_3"));
    QCOMPARE(v3->itemAt(0)->widget(), child<QWidget>(window, "rbOFF"));
    QCOMPARE(v3->itemAt(1)->widget(), child<QWidget>(window, "rbPort1"));
    QCOMPARE(v3->itemAt(2)->widget(), child<QWidget>(window, "rbPort2"));
    QCOMPARE(v2->itemAt(1)->widget(), child<QWidget>(window, "gbAutoMode"));
    for (QLayout *l : {left, right, v2, h3, v3})
        QCOMPARE(l->spacing(), 6);

    auto *group = child<QGroupBox>(window, "gbAutoMode");
    // Without a layout nothing in the group moves the splitter, so its geometry is the fixed one
    // below. It ends at 20 + 23 = 43, inside the minimum height of 50.
    QCOMPARE(group->layout(), nullptr);
    QCOMPARE(group->minimumSize(), QSize(0, 50));
    auto *splitter = child<QSplitter>(window, "splitter");
    QCOMPARE(splitter->orientation(), Qt::Horizontal);
    QCOMPARE(splitter->geometry(), QRect(15, 20, 341, 23));
    QCOMPARE(splitter->count(), 4);
    QCOMPARE(splitter->widget(0)->objectName(), QString("labelPulseDuration"));
    QCOMPARE(splitter->widget(3)->objectName(), QString("pbStop"));

    auto *combo = child<QComboBox>(window, "cbSelectOperationMode");
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(0), QString("Ручной режим"));
    QCOMPARE(combo->itemText(1), QString("Автоматический режим"));
    auto *spin = child<QSpinBox>(window, "spbPulseDuration");
    QCOMPARE(spin->minimum(), 1);
    QCOMPARE(spin->maximum(), 10000);
    QCOMPARE(spin->singleStep(), 1);

    auto *bar = child<QMenuBar>(window, "menuBar");
    QCOMPARE(window.menuBar(), bar);
    QCOMPARE(bar->actions().size(), 1);
    QCOMPARE(bar->actions().first()->menu(), child<QMenu>(window, "menu"));
    QCOMPARE(child<QMenu>(window, "menu")->actions(), QList<QAction *>{child<QAction>(window, "mExit")});
    QCOMPARE(window.findChildren<QToolBar *>().size(), 0);
    // findChild() is used because window.statusBar() would create a status bar when there is none.
    QCOMPARE(window.findChild<QStatusBar *>(), nullptr);
}

void TestMainWindow::startState()
{
    sim.configure(noSwitch);
    WarningCatcher warnings;
    MainWindow window;
    QCOMPARE(window.windowTitle(), QString("RQ4076 control"));
    QVERIFY(!window.windowIcon().isNull());
    QVERIFY(window.styleSheet().contains("QWidget"));
    QCOMPARE(child<QComboBox>(window, "cbSelectOperationMode")->currentIndex(), 0);
    // No button is checked although the picture shows state 0: without a device there is no known
    // position.
    for (const char *rb : {"rbOFF", "rbPort1", "rbPort2"})
        QVERIFY(!child<QRadioButton>(window, rb)->isChecked());
    QCOMPARE(child<QSpinBox>(window, "spbPulseDuration")->value(), 1);
    QCOMPARE(child<QListWidget>(window, "lwDevicesList")->count(), 0);
    QCOMPARE(child<QListWidget>(window, "lwDevicesList")->currentRow(), -1);
    QCOMPARE(pictureState(renderPicture(window)), 0);
    QVERIFY(captionBox(renderPicture(window)).isEmpty());
    QVERIFY(warnings.warnings.isEmpty()); // an empty search is no failure worth a word

    auto *spin = child<QSpinBox>(window, "spbPulseDuration");
    // setValue() works on the disabled box too and clamps to the range, so 0 becomes 1 and 10001
    // becomes 10000.
    spin->setValue(0);
    QCOMPARE(spin->value(), 1);
    spin->setValue(10001);
    QCOMPARE(spin->value(), 10000);
}

void TestMainWindow::sizes()
{
    sim.configure(noSwitch);
    MainWindow window;
    QCOMPARE(window.size(), QSize(544, 410));
    QCOMPARE(window.minimumSize(), QSize(540, 410));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.resize(300, 200);
    // A window system may apply a new size later, hence the retrying comparisons. The request for
    // 300 by 200 is raised to the minimum in both directions.
    QTRY_COMPARE(window.size(), QSize(540, 410));
    window.resize(1200, 800);
    QTRY_COMPARE(window.size(), QSize(1200, 800));
    QTRY_VERIFY(child<QListWidget>(window, "lwDevicesList")->width() <= 150);
    QCOMPARE(child<QListWidget>(window, "lwDevicesList")->maximumWidth(), 150);
}

void TestMainWindow::everyConnectionReachesItsSlot()
{
    sim.configure(oneSwitch);
    // Windows of earlier tests went through the same handler, so their messages are dropped before
    // this window is built.
    connectWarnings.clear();
    WarningCatcher warnings;
    MainWindow window;
    QVERIFY2(connectWarnings.isEmpty(), qPrintable(connectWarnings.join('\n')));

    // 7: currentRowChanged(int) opens the device
    child<QListWidget>(window, "lwDevicesList")->setCurrentRow(0);
    // The log was not cleared after start-up, so the first identification is from the listing and
    // the second from the opening. The mode box was at 0, so one stop follows.
    QCOMPARE(sim.writes(rsrcA),
             (QList<QByteArray>{"*IDN?\n", "*IDN?\n", "SWITCH:STATE:PULSE STOP\n", "SWITCH:STATE?\n"}));
    QVERIFY(child<QRadioButton>(window, "rbPort2")->isChecked());

    // Returns the bytes that one action sends to A. The order of the steps below matters: click()
    // does nothing on a disabled button, so the radio buttons are tried in manual mode and Start
    // after the change to automatic. The spin box is set to 42 because setting its present value,
    // 1, would emit no valueChanged.
    auto sent = [&](auto action) {
        sim.clearLog();
        action();
        return sim.writes(rsrcA);
    };
    // 3, 4, 5: the radio buttons
    QCOMPARE(sent([&] { child<QRadioButton>(window, "rbOFF")->click(); }),
             QList<QByteArray>{"SWITCH:STATE OFF\n"});
    QCOMPARE(sent([&] { child<QRadioButton>(window, "rbPort1")->click(); }),
             QList<QByteArray>{"SWITCH:STATE PORT1\n"});
    QCOMPARE(sent([&] { child<QRadioButton>(window, "rbPort2")->click(); }),
             QList<QByteArray>{"SWITCH:STATE PORT2\n"});
    // 6: currentIndexChanged(int) changes the mode
    QCOMPARE(sent([&] { child<QComboBox>(window, "cbSelectOperationMode")->setCurrentIndex(1); }),
             QList<QByteArray>{});
    QVERIFY(!child<QRadioButton>(window, "rbOFF")->isEnabled());
    QVERIFY(child<QPushButton>(window, "pbStart")->isEnabled());
    // 9: valueChanged(int)
    QCOMPARE(sent([&] { child<QSpinBox>(window, "spbPulseDuration")->setValue(42); }),
             QList<QByteArray>{"SWITCH:STATE:PULSE 42\n"});
    // 1: Start
    QCOMPARE(sent([&] { child<QPushButton>(window, "pbStart")->click(); }),
             (QList<QByteArray>{"SWITCH:STATE:PULSE 42\n", "SWITCH:STATE:PULSE START\n"}));
    // 2: Stop
    QCOMPARE(sent([&] { child<QPushButton>(window, "pbStop")->click(); }),
             QList<QByteArray>{"SWITCH:STATE:PULSE STOP\n"});
    // 8: triggered(bool) is checked by the exit tests
    QVERIFY(warnings.warnings.isEmpty());
}

void TestMainWindow::firstActivationOpensFirstDevice_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("currentRow");
    QTest::newRow("instruments present") << oneSwitch << 0;
    QTest::newRow("none") << noSwitch << -1;
}

void TestMainWindow::firstActivationOpensFirstDevice()
{
    QFETCH(QString, config);
    QFETCH(int, currentRow);
    sim.configure(config);
    MainWindow window;
    auto *list = child<QListWidget>(window, "lwDevicesList");
    QCOMPARE(list->currentRow(), -1);
    // One instrument gives one identification and none gives no write; more would mean that the
    // constructor had already opened the device.
    QVERIFY(sim.writes().size() <= 1); // the identification only
    window.show();
    window.activateWindow();
    // The first row is selected on activation, so the window has to become active and not just
    // visible.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTRY_COMPARE(list->currentRow(), currentRow);
    QCOMPARE(child<QComboBox>(window, "cbSelectOperationMode")->isEnabled(), currentRow == 0);
    if (currentRow == 0) {
        // The state query ends the opening, and oneSwitch stands at PORT2, hence picture state 2.
        QCOMPARE(sim.writes(rsrcA).last(), QByteArray("SWITCH:STATE?\n"));
        QCOMPARE(pictureState(renderPicture(window)), 2);
    } else {
        QVERIFY(sim.writes().isEmpty());
    }
}

void TestMainWindow::exitCommandEndsWithZero()
{
    sim.configure(noSwitch);
    MainWindow window;
    window.show();
    // The timer fires once exec() runs the event loop, so the command meets a running loop that it
    // can end.
    QTimer::singleShot(0, child<QAction>(window, "mExit"), &QAction::trigger);
    // If the command does not end the loop, this does after 10 seconds with 99, so the comparison
    // fails instead of hanging.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    QCOMPARE(QApplication::exec(), 0);
}

void TestMainWindow::closingTheWindowEndsWithZero()
{
    sim.configure(noSwitch);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Closing the last window ends exec() with 0 through Qt's default quitOnLastWindowClosed.
    QTimer::singleShot(0, &window, &QWidget::close);
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    QCOMPARE(QApplication::exec(), 0);
}

// Runs the real program as a separate process. The branches differ in how the exit is brought
// about: a window message on Windows, a preloaded helper elsewhere. Both check exitStatus() before
// exitCode(), because the code has a meaning just after a normal exit.
void TestMainWindow::programExitsThroughExitCommand()
{
#ifdef Q_OS_WIN
    // A helper cannot be preloaded here: the real program is closed through its window instead, as
    // the system closes it, and ends with 0 as well.
    qInfo("Windows: no preloading; the real program's window gets WM_CLOSE instead of the exit command");
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Changes the child's environment alone; the test process keeps its own variable.
    env.remove("RQ4076_SIM_CONFIG");
    program.setProcessEnvironment(env);
    program.start(RQ4076_PROGRAM, QStringList());
    QVERIFY(program.waitForStarted());
    HWND hwnd = nullptr;
    // The window appears some time after the start, so the search by title is repeated for up to
    // 30 seconds, each try storing its result in hwnd. The title must stay the one that
    // startState() checks.
    QTRY_VERIFY_WITH_TIMEOUT((hwnd = FindWindowW(nullptr, L"RQ4076 control")) != nullptr, 30000);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    QVERIFY2(program.waitForFinished(30000), "the program did not exit");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
#else
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_PRELOAD", RQ4076_EXIT_INJECTOR);
    env.insert("ASAN_OPTIONS",
               "verify_asan_link_order=0"); // the sanitizer build: preloaded before its runtime
    // Lets the program run without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("RQ4076_SIM_CONFIG");
    program.setProcessEnvironment(env);
    program.start(RQ4076_PROGRAM, QStringList());
    QVERIFY(program.waitForStarted());
    // On a timeout the test returns here, and the QProcess destructor kills the program, so it
    // does not stay behind.
    QVERIFY2(program.waitForFinished(30000), "the program did not exit");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
#endif
}

// The tests create widgets and call QApplication::exec(), so they need a full QApplication.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
