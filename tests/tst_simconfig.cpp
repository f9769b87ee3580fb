// The simulator's configuration file, including the example the README gives.

#include "sim/Escape.h"
#include "sim/SimConfig.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

class TestSimConfig : public QObject
{
    Q_OBJECT

private slots:
    void readmeExample()
    {
        QFile readme(QStringLiteral(RQ4076_SOURCE_DIR "/README.md"));
        QVERIFY(readme.open(QFile::ReadOnly));
        const QString text = QString::fromUtf8(readme.readAll());
        const int start = text.indexOf("    # Lines starting with #");
        QVERIFY(start > 0);
        const int end = text.indexOf("\n`RQ4076_SIM_LOG`", start);
        QString example = text.mid(start, end - start);
        example.replace(QRegularExpression("^    ", QRegularExpression::MultilineOption), "");

        const sim::Config c = sim::parseConfig(example.toStdString());
        QVERIFY2(c.errors.empty(), c.errors.empty() ? "" : c.errors.front().c_str());
        QVERIFY(c.managerFails);
        QVERIFY(c.emptySearchSucceeds);
        QVERIFY(!c.memoryLog);
        QCOMPARE(c.faults.size(), size_t(1));
        QCOMPARE(c.faults.front().function, std::string("viOpen"));
        QCOMPARE(c.faults.front().occurrence, 4ul);
        QCOMPARE(c.faults.front().status, long(int(0xBFFF0072u)));
        QCOMPARE(c.instruments.size(), size_t(1));
        const sim::InstrumentConfig &i = c.instruments.front();
        QCOMPARE(i.resource, std::string("USB0::0x1A2B::0x4076::SN0001::INSTR"));
        QCOMPARE(i.idn, std::string("RQ Switches RQ4076-A SN0001 1.0"));
        QCOMPARE(int(i.position), int(sim::Port1));
        QCOMPARE(i.latencyMs, 2u);
        QCOMPARE(i.timeoutMs, 2000u);
        QVERIFY(i.failOpen && i.failWrite && i.failRead && i.silent);
        QCOMPARE(i.failingCommands, std::vector<std::string>{"SWITCH:STATE PORT2"});
        QCOMPARE(i.replies.at("*IDN?"), std::string("RQ\r\nSecond line\0\xFF", 17));
        QCOMPARE(i.silentQueries, std::vector<std::string>{"SWITCH:STATE?"});
    }

    void mistakesAreReported()
    {
        const sim::Config c = sim::parseConfig("[switch]\nfoo = 1\n[instrument]\nposition = LEFT\n"
                                               "latency-ms = soon\n[instrument]\nidn = X\n");
        QCOMPARE(c.errors.size(), size_t(6)); // section, key outside, position, latency, two without resource
        QVERIFY(c.instruments.empty());
    }

    // The call log and the configuration share one codec: every byte comes back as written.
    void codecRoundTrip()
    {
        std::string all;
        for (int b = 0; b < 256; ++b)
            all += char(b);
        const std::string written = sim::escape(all);
        QVERIFY(std::all_of(written.begin(), written.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
        QCOMPARE(sim::unescape(written), all);
        QCOMPARE(sim::unescape(sim::escape("\"quoted\"")), std::string("\"quoted\""));
        QCOMPARE(sim::unescape("\"RQ\\0\\x4\""), std::string("RQ\0\\x4", 6));
    }
};

QTEST_GUILESS_MAIN(TestSimConfig)
#include "tst_simconfig.moc"
