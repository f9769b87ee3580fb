// The panel, through its window, on fake usbtmc switches reached through our usbtmc VISA library
// (RQ4076_VISA_LIBRARY names it for this test).

#include "FakeUsbtmc.h"
#include "WarningCatcher.h"
#include "WindowProbe.h"

#include <QListWidget>
#include <QRadioButton>
#include <QtTest>

// Drives the real window over two fake switches described as text, from the filled list through
// opening one and changing its port to unplugging it. Evidence comes from two sides: the widgets
// show what the user sees, and the fake's log shows what was written to or closed on a device. The
// steps build on each other, since the unplug hits the switch opened before.
class TestUsbtmcPanel : public QObject
{
    Q_OBJECT

private slots:
    void listsOpensSwitchesAndFollowsUnplug()
    {
        REQUIRE_FAKE_USBTMC();
        FakeUsbtmc fake(
            "[usbtmc0]\nserial = A1\nidn = RQ Switches RQ4076-A A1\nposition = OFF\n"
            "[usbtmc1]\nserial = B2\nidn = RQ Switches RQ4076-B B2\nposition = PORT1\ntransfer = 4\n");
        QVERIFY(fake.isReady());
        // Set before the window is built, because the list is expected to be filled right after
        // construction.
        qputenv("RQ4076_USBTMC_ROOT", fake.root().toLocal8Bit());
        WarningCatcher catcher;
        ProbeWindow window;
        auto *list = child<QListWidget>(window, "lwDevicesList");
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->item(0)->text(), QString("RQ Switches RQ4076-A A1"));
        QCOMPARE(list->item(1)->text(), QString("RQ Switches RQ4076-B B2"));

        list->setCurrentRow(1);
        QVERIFY(child<QRadioButton>(window, "rbPort1")->isChecked()); // read back from the switch
        child<QRadioButton>(window, "rbPort2")->click();
        const QString log = fake.log();
        // The log spells a command's own line feed as backslash and n, while a real line feed ends
        // each entry, so this asks for two adjacent entries.
        QVERIFY2(
            log.contains("write usbtmc1 \"SWITCH:STATE:PULSE STOP\\n\"\nwrite usbtmc1 \"SWITCH:STATE?\\n\""),
            qPrintable(log));
        QVERIFY2(log.endsWith("write usbtmc1 \"SWITCH:STATE PORT2\\n\"\n"), qPrintable(log));
        QVERIFY(catcher.warnings.isEmpty());

        // Unplugged: the next device-change notification drops it and closes its session.
        fake.control("unplug usbtmc1");
        long result = -1;
        QVERIFY(window.sendNativeMessage(0x0219, &result));
        QCOMPARE(list->count(), 1);
        QVERIFY(!child<QRadioButton>(window, "rbPort2")->isEnabled());
        QVERIFY(fake.log().endsWith("close usbtmc1\n") || fake.log().contains("close usbtmc1\n"));
        QVERIFY(catcher.warnings.isEmpty());
        qunsetenv("RQ4076_USBTMC_ROOT");
    }
};

QTEST_MAIN(TestUsbtmcPanel)
#include "tst_usbtmcpanel.moc"
