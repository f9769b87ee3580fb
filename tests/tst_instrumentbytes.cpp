// The small functions that turn instrument bytes into text, lines, states and captions.

#include "instrument/ReplyText.h"
#include "instrument/SwitchCommands.h"
#include "picture/Switcher.h"

#include <QLocale>
#include <QtTest>

// Each test runs once per row of its _data() function, apart from commandSet(), which has a fixed
// list. The functions under test turn bytes, text or numbers into a value, so no window or
// simulator is needed. identificationLine() and identifies() belong together: the first cuts a
// line out of a reply, the second tells whether a reply fits such a line.
class TestInstrumentBytes : public QObject
{
    Q_OBJECT

private slots:
    void replyText_data();
    void replyText();
    void identificationLine_data();
    void identificationLine();
    void identifies_data();
    void identifies();
    void stateFromReply_data();
    void stateFromReply();
    void pulseDuration_data();
    void pulseDuration();
    void commandSet();
    void caption_data();
    void caption();
};

void TestInstrumentBytes::replyText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint>("count");
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QByteArray("OFF\n") << 4u << "OFF\n";
    QTest::newRow("only the reported bytes") << QByteArray("PORT1\nOLD LEFTOVER") << 6u << "PORT1\n";
    QTest::newRow("nothing") << QByteArray("stale") << 0u << "";
    // The length 5 is given because QByteArray would otherwise end at the NUL and lose CD.
    QTest::newRow("ends at NUL") << QByteArray("AB\0CD", 5) << 5u << "AB";
    QTest::newRow("CR kept") << QByteArray("A\r\n") << 3u << "A\r\n";
    QTest::newRow("never past 100") << QByteArray(120, 'x') << 120u << QString(100, 'x');
    QTest::newRow("UTF-8") << QByteArray("\xD0\x9A\xD0\x9B") << 4u << QString::fromUtf8("КЛ");
    // The literal is in two pieces because a B straight after \xFE would be read as another hex
    // digit. The expected text decodes the same bytes, so it has the same replacement characters
    // from Qt.
    QTest::newRow("invalid UTF-8") << QByteArray("A\xFF\xFE"
                                                 "B")
                                   << 4u
                                   << QString::fromUtf8("A\xFF\xFE"
                                                        "B");
    QTest::newRow("UTF-8 cut mid-character")
        << QByteArray("\xD0\x9A\xD0") << 3u << QString::fromUtf8("\xD0\x9A\xD0");
}

void TestInstrumentBytes::replyText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(uint, count);
    QFETCH(QString, text);
    QByteArray buffer = bytes;
    // resize() leaves the added bytes undefined, so a function that read beyond count could give a
    // wrong text. The 120-byte row keeps its length.
    buffer.resize(qMax(buffer.size(), 100)); // a read buffer is always 100 bytes
    QCOMPARE(reply::text(reinterpret_cast<const unsigned char *>(buffer.constData()), qMin(count, 100u)),
             text);
    // Reached by the 120-byte row alone. Above, the caller capped the count; here the function
    // gets 120 and must stop at 100 by itself.
    if (count > 100) // a library that reports more than it could have read
        QCOMPARE(reply::text(reinterpret_cast<const unsigned char *>(buffer.constData()), count), text);
}

// The line ends before the first line feed, and what follows is dropped. A carriage return stays
// in the line, and a reply that starts with a line feed gives an empty line.
void TestInstrumentBytes::identificationLine_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("line");
    QTest::newRow("line feed") << "ACME SW 1\n"
                               << "ACME SW 1";
    QTest::newRow("CR LF") << "ACME SW 1\r\n"
                           << "ACME SW 1\r";
    QTest::newRow("several lines") << "first\nsecond\n"
                                   << "first";
    QTest::newRow("no line feed") << "ACME"
                                  << "ACME";
    QTest::newRow("leading line feed") << "\nACME"
                                       << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestInstrumentBytes::identificationLine()
{
    QFETCH(QString, reply);
    QFETCH(QString, line);
    QCOMPARE(reply::identificationLine(reply), line);
}

// The rows describe a case-sensitive search for the line in the reply with its line feeds taken
// out: ACME\nSW 1\n becomes ACMESW 1, which contains ACMESW. A longer reply therefore matches too,
// and so does an empty line.
void TestInstrumentBytes::identifies_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("match");
    QTest::newRow("own line") << "ACME SW 1\n"
                              << "ACME SW 1" << true;
    QTest::newRow("CR kept in line") << "ACME SW 1\r\n"
                                     << "ACME SW 1\r" << true;
    QTest::newRow("lines joined") << "ACME\nSW 1\n"
                                  << "ACMESW" << true;
    QTest::newRow("part of a longer line") << "ACME SW 12\n"
                                           << "ACME SW 1" << true;
    QTest::newRow("case matters") << "ACME SW 1\n"
                                  << "acme sw 1" << false;
    QTest::newRow("empty text") << "anything"
                                << "" << true;
    QTest::newRow("other") << "ACME SW 2\n"
                           << "ACME SW 1" << false;
}

void TestInstrumentBytes::identifies()
{
    QFETCH(QString, reply);
    QFETCH(QString, line);
    QFETCH(bool, match);
    QCOMPARE(reply::identifies(reply, line), match);
}

// The words are tried in the order OFF, PORT1, PORT2, wherever they stand: PORT2 PORT1 gives 1
// although PORT2 comes first. A reply with none of them gives 0, the same as OFF.
void TestInstrumentBytes::stateFromReply_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("state");
    QTest::newRow("PORT2") << "PORT2\n" << 2;
    QTest::newRow("OFF") << "OFF\n" << 0;
    QTest::newRow("PORT1") << "PORT1\n" << 1;
    QTest::newRow("OFF before PORT1") << "OFF PORT1" << 0;
    QTest::newRow("PORT1 before PORT2") << "PORT2 PORT1" << 1;
    QTest::newRow("anywhere") << "STATE=PORT2;" << 2;
    QTest::newRow("lower case") << "port1" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("other") << "ERROR" << 0;
}

void TestInstrumentBytes::stateFromReply()
{
    QFETCH(QString, reply);
    QFETCH(int, state);
    QCOMPARE(commands::stateFromReply(reply), state);
}

void TestInstrumentBytes::pulseDuration_data()
{
    QTest::addColumn<int>("ms");
    QTest::addColumn<QString>("command");
    QTest::newRow("1") << 1 << "SWITCH:STATE:PULSE 1\n";
    QTest::newRow("250") << 250 << "SWITCH:STATE:PULSE 250\n";
    QTest::newRow("10000") << 10000 << "SWITCH:STATE:PULSE 10000\n";
}

void TestInstrumentBytes::pulseDuration()
{
    QFETCH(int, ms);
    QFETCH(QString, command);
    // A locale that groups digits must not reach the wire.
    const QLocale saved;
    // With German digit grouping the 10000 row would come out as 10.000.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString formed = commands::pulseDuration(ms);
    // The old locale is put back before the comparisons, because a failing QCOMPARE returns at
    // once and would leave the German one for later tests.
    QLocale::setDefault(saved);
    QCOMPARE(formed, command);
    // SWITCH:STATE:PULSE, the space and the line feed take 20 bytes, so the command for 250 is 23
    // long.
    QCOMPARE(formed.toLocal8Bit().size(), 20 + QString::number(ms).size());
}

void TestInstrumentBytes::commandSet()
{
    const QList<QPair<QString, int>> set = {
        {commands::identify, 6},   {commands::setOff, 17},           {commands::setPort1, 19},
        {commands::setPort2, 19},  {commands::queryState, 14},       {commands::pulseStart, 25},
        {commands::pulseStop, 24}, {commands::pulseDuration(7), 21},
    };
    // The counts include the line feed: *IDN? with its line feed makes 6. The other checks catch a
    // stray space or a wrong line ending that an equal length could hide.
    for (const auto &c : set) {
        QCOMPARE(c.first.toLatin1().size(), c.second);
        QVERIFY(c.first.endsWith('\n') && !c.first.endsWith("\r\n") && c.first.count('\n') == 1);
        QVERIFY(!c.first.startsWith(' ') && !c.first.contains(" \n"));
    }
    QCOMPARE(commands::setCommand(0), QString(commands::setOff));
    QCOMPARE(commands::setCommand(1), QString(commands::setPort1));
    QCOMPARE(commands::setCommand(2), QString(commands::setPort2));
    // A state outside 0 to 2 has no command and gives an empty string.
    QCOMPARE(commands::setCommand(3), QString());
}

// The caption is the third word. Spaces alone part the words, and a run of them counts as one.
// Switches\tInc is thus one word and RQ4076 the third, while RQ,Switches,RQ4076 is a single word
// and gives no caption.
void TestInstrumentBytes::caption_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("caption");
    QTest::newRow("four words") << "RQ Switches RQ4076-A SN0001"
                                << "RQ4076-A";
    QTest::newRow("three words") << "RQ Switches RQ4076"
                                 << "RQ4076";
    QTest::newRow("two words") << "RQ Switches"
                               << "";
    QTest::newRow("one word") << "RQ"
                              << "";
    QTest::newRow("none") << ""
                          << "";
    QTest::newRow("extra spaces") << "  RQ   Switches    RQ4076  SN1 "
                                  << "RQ4076";
    QTest::newRow("tab inside a word") << "RQ Switches\tInc RQ4076 SN1"
                                       << "RQ4076";
    QTest::newRow("comma inside a word") << "RQ,Switches,RQ4076,SN1 fw 1.0"
                                         << "1.0";
    QTest::newRow("comma list") << "RQ,Switches,RQ4076"
                                << "";
}

void TestInstrumentBytes::caption()
{
    QFETCH(QString, line);
    QFETCH(QString, caption);
    QCOMPARE(Switcher::captionFor(line), caption);
}

// A QCoreApplication is enough, as no test here creates a widget.
QTEST_GUILESS_MAIN(TestInstrumentBytes)
#include "tst_instrumentbytes.moc"
