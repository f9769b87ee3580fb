// The simulated switch on its own: the commands it understands, what it answers, and its pulse mode
// over time, without a VISA library around it.

#include "sim/SwitchModel.h"

#include <QtTest>

using namespace std::chrono;

class TestSwitchModel : public QObject
{
    Q_OBJECT

private slots:
    void messages_data()
    {
        // Each step: the milliseconds since the start, then the message as sent (one "\n" per command).
        // Answers: each step's reply, "-" where the message got none; then the position at the last step.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("answers");
        QTest::addColumn<int>("position");

        QTest::newRow("identification") << QStringList{"0 *IDN?\n"} << "RQ Test SW1\n" << int(sim::Port2);
        QTest::newRow("set then query, last query answers")
            << QStringList{"0 SWITCH:STATE PORT1\nSWITCH:STATE?\n", "0 SWITCH:STATE OFF\n", "0 SWITCH:STATE?\n"}
            << "PORT1\n|-|OFF\n" << int(sim::Off);
        QTest::newRow("case, carriage return and trailing spaces")
            << QStringList{"0 switch:state port1  \r\n", "0 Switch:State?\r\n"} << "-|PORT1\n" << int(sim::Port1);
        QTest::newRow("unknown commands are ignored")
            << QStringList{"0 SWITCH:STATE PORT3\n", "0 ROUTE 1\n", "0 SWITCH:STATE?\n"} << "-|-|PORT2\n"
            << int(sim::Port2);
        QTest::newRow("pulse alternates from port 1 every period")
            << QStringList{"0 SWITCH:STATE:PULSE START\n", "999 SWITCH:STATE?\n", "1000 SWITCH:STATE?\n",
                           "2000 SWITCH:STATE?\n"}
            << "-|PORT1\n|PORT2\n|PORT1\n" << int(sim::Port1);
        QTest::newRow("new period starts where the switch stands")
            << QStringList{"0 SWITCH:STATE:PULSE START\n", "1500 SWITCH:STATE:PULSE 250\n", "1749 SWITCH:STATE?\n",
                           "1750 SWITCH:STATE?\n"}
            << "-|-|PORT2\n|PORT1\n" << int(sim::Port1);
        QTest::newRow("period out of range or not a number is ignored")
            << QStringList{"0 SWITCH:STATE:PULSE 0\n", "0 SWITCH:STATE:PULSE 10001\n", "0 SWITCH:STATE:PULSE 1e3\n",
                           "0 SWITCH:STATE:PULSE START\n", "1000 SWITCH:STATE?\n"}
            << "-|-|-|-|PORT2\n" << int(sim::Port2);
        QTest::newRow("stop keeps the position it stopped at")
            << QStringList{"0 SWITCH:STATE:PULSE START\n", "1200 SWITCH:STATE:PULSE STOP\n", "5000 SWITCH:STATE?\n"}
            << "-|-|PORT2\n" << int(sim::Port2);
        QTest::newRow("a set position stops the pulse")
            << QStringList{"0 SWITCH:STATE:PULSE START\n", "10 SWITCH:STATE OFF\n", "1500 SWITCH:STATE?\n"}
            << "-|-|OFF\n" << int(sim::Off);
    }

    void messages()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, answers);
        QFETCH(int, position);
        sim::InstrumentConfig config;
        config.idn = "RQ Test SW1";
        sim::SwitchModel model(sim::Port2);
        const sim::Clock::time_point start;
        sim::Clock::time_point at = start;
        QStringList given;
        for (const QString &step : steps) {
            at = start + milliseconds(step.section(' ', 0, 0).toInt());
            const auto answer = model.execute(step.section(' ', 1).toStdString(), config, at);
            given.append(answer ? QString::fromStdString(*answer) : QString("-"));
        }
        QCOMPARE(given.join('|'), answers);
        QCOMPARE(int(model.positionAt(at)), position);
    }

    void configuredAnswers()
    {
        sim::InstrumentConfig config;
        config.replies["*IDN?"] = std::string("RAW\r\n\0", 6);
        config.silentQueries = {"SWITCH:STATE?"};
        sim::SwitchModel model;
        const sim::Clock::time_point now;
        QCOMPARE(model.execute("*IDN?\n", config, now), std::optional<std::string>(std::string("RAW\r\n\0", 6)));
        QCOMPARE(model.execute("SWITCH:STATE?\n", config, now), std::optional<std::string>());
        // An instrument that keeps silent on "*IDN?" still switches.
        config.silent = true;
        QCOMPARE(model.execute("*IDN?\nSWITCH:STATE PORT2\n", config, now), std::optional<std::string>());
        QCOMPARE(int(model.positionAt(now)), int(sim::Port2));
        QCOMPARE(model.pulsePeriodMs(), 0u);
        model.execute("SWITCH:STATE:PULSE 40\nSWITCH:STATE:PULSE START\n", config, now);
        QCOMPARE(model.pulsePeriodMs(), 40u);
    }
};

QTEST_GUILESS_MAIN(TestSwitchModel)
#include "tst_switchmodel.moc"
