// Resource expressions and USB resource names, as the simulator and the usbtmc library read them.

#include "visa/ResourceExpression.h"
#include "visa/UsbResource.h"

#include <QtTest>

// Runs two table-driven Qt tests: each slot ending in `_data` fills a table, and Qt calls the slot
// of the same name once per row. `expression` gives a pattern and a name to `ResourceExpression`
// and compares the answer. `usbName` parses a name and formats the result again, so one canonical
// string checks both directions at once. Rows share no state, so a new case needs only a new row.
class TestVisaNames : public QObject
{
    Q_OBJECT

private slots:
    // Column names and types must agree with the `QFETCH` lines in `expression()`, which look them
    // up by name at run time.
    void expression_data()
    {
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("matches");
        const QString usb = "USB0::0x1A2B::0x4076::SN0001::INSTR";
        QTest::newRow("every USB instrument") << "USB?*INSTR" << usb << true;
        QTest::newRow("any case") << "usb?*instr" << usb << true;
        QTest::newRow("not another kind") << "USB?*INSTR"
                                          << "GPIB0::5::INSTR" << false;
        QTest::newRow("list") << "USB[0-9]::?*" << usb << true;
        // The list has to take one character other than 0, but the board digit is 0, so nothing
        // can stand in its place.
        QTest::newRow("negated list") << "USB[^0]::?*" << usb << false;
        QTest::newRow("alternatives") << "GPIB?*|USB?*" << usb << true;
        // The C++ literal `\\?` is one backslash and a question mark in the expression.
        QTest::newRow("escaped ? is itself") << "?*SN\\?::INSTR"
                                             << "USB0::0x1A2B::0x4076::SN?::INSTR" << true;
        QTest::newRow("escaped ? is not any character") << "?*SN\\?::INSTR"
                                                        << "USB0::0x1A2B::0x4076::SNX::INSTR" << false;
        QTest::newRow("escaped *") << "SN\\*"
                                   << "SN*" << true;
        // If the dot were passed on as a wildcard, `USB0.` would match `USB0:` and this row would
        // turn true.
        QTest::newRow("dot is itself") << "USB0.?*" << usb << false;
        QTest::newRow("unclosed list") << "USB[0-9" << usb << false;
        // The part before the backslash matches the whole name, so true here would mean the
        // dangling escape had been ignored.
        QTest::newRow("lone escape") << "USB?*\\" << usb << false;
        QTest::newRow("range in a list") << "USB[0-9]::0x1A2B?*" << usb << true;
        QTest::newRow("one or more") << "USB0::0x1A2B+?*" << usb << true;
        QTest::newRow("group repeated") << "(USB0::)+0x?*" << usb << true;
        // The name has no leading X, so the group must match nothing and leave `USB` to the
        // literal.
        QTest::newRow("empty alternative") << "(X|)USB?*" << usb << true;
        QTest::newRow("unbalanced group") << "(USB?*" << usb << false;
        QTest::newRow("repeat of nothing") << "*USB" << usb << false;
        // Nested repeats that make a backtracking matcher take exponential time.
        QTest::newRow("nested repeats, no match") << "(?*)*(?*)*(?*)*Q" << usb + usb << false;
        // The inner repeat can match nothing, so the outer one must not loop on empty rounds, and
        // both must leave the last five characters for `INSTR`.
        QTest::newRow("nested repeats, match") << "((U|S|B|?)*)*INSTR" << usb << true;
    }
    void expression()
    {
        QFETCH(QString, expression);
        QFETCH(QString, name);
        QFETCH(bool, matches);
        QCOMPARE(visa::ResourceExpression(expression.toStdString()).matches(name.toStdString()), matches);
    }

    void usbName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("canonical"); // empty: not a USB INSTR name
        QTest::newRow("as listed") << "USB0::0x1A2B::0x4076::SN0001::INSTR"
                                   << "USB0::0x1A2B::0x4076::SN0001::INSTR";
        // Interface 0 is the default and is dropped from the canonical form; the next row shows
        // that 2 is kept.
        QTest::newRow("interface 0") << "USB0::0x1A2B::0x4076::SN0001::0::INSTR"
                                     << "USB0::0x1A2B::0x4076::SN0001::INSTR";
        QTest::newRow("interface 2") << "USB0::0x1A2B::0x4076::SN0001::2::INSTR"
                                     << "USB0::0x1A2B::0x4076::SN0001::2::INSTR";
        // 6699 is 0x1A2B and 16502 is 0x4076. The keywords become upper case, but the serial
        // number keeps its own.
        QTest::newRow("decimal ids, lower case") << "usb1::6699::16502::sn::instr"
                                                 << "USB1::0x1A2B::0x4076::sn::INSTR";
        // A missing board number reads as 0, and ids are padded to four hex digits.
        QTest::newRow("no board") << "USB::0x1::0x2::S::INSTR"
                                  << "USB0::0x0001::0x0002::S::INSTR";
        // 0x10000 is 65536, one more than a 16-bit id can hold.
        QTest::newRow("id too large") << "USB0::0x10000::0x4076::S::INSTR"
                                      << "";
        QTest::newRow("hex digits without 0x") << "USB0::1A2B::0x4076::S::INSTR"
                                               << "";
        QTest::newRow("no serial") << "USB0::0x1A2B::0x4076::::INSTR"
                                   << "";
        QTest::newRow("not INSTR") << "USB0::0x1A2B::0x4076::S::RAW"
                                   << "";
        QTest::newRow("not USB") << "GPIB0::0x1A2B::0x4076::S::INSTR"
                                 << "";
        // Seven fields, where the longest form accepted above has six.
        QTest::newRow("too many fields") << "USB0::1::2::S::0::1::INSTR"
                                         << "";
    }
    void usbName()
    {
        QFETCH(QString, name);
        QFETCH(QString, canonical);
        // A refused name leaves nothing to dereference, so a null QString is compared instead.
        const auto r = visa::parseUsbResource(name.toStdString());
        QCOMPARE(r ? QString::fromStdString(visa::formatUsbResource(*r)) : QString(), canonical);
    }
};

QTEST_GUILESS_MAIN(TestVisaNames)
#include "tst_visanames.moc"
