// Our VISA library on the kernel's usbtmc driver: the sysfs and transfer rules on their own, then the
// library against fake usbtmc nodes served through FUSE, as the driver really behaves.

#include "FakeUsbtmc.h"
#include "usbtmc/Reply.h"
#include "usbtmc/Sysfs.h"
#include "visa/VisaApi.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cerrno>
#include <cstring>

using namespace visa;

namespace {

const char *const switchNode = "[usbtmc0]\nvendor = 1a2b\nproduct = 4076\nserial = SN0001\n"
                               "idn = RQ Switches RQ4076-A SN0001 1.0\nposition = PORT1\n";
const QByteArray idnReply = "RQ Switches RQ4076-A SN0001 1.0\n";
const char *const switchName = "USB0::0x1A2B::0x4076::SN0001::INSTR";

// One resource-manager session and, when asked, the switch opened through it, against one fake.
struct Bench
{
    explicit Bench(const QString &script) : fake(script)
    {
        qputenv("RQ4076_USBTMC_ROOT", fake.root().toLocal8Bit());
        viOpenDefaultRM(&rm);
    }
    ~Bench()
    {
        viClose(rm);
        qunsetenv("RQ4076_USBTMC_ROOT");
    }
    ViStatus open(const char *name = switchName) { return viOpen(rm, name, VI_NO_LOCK, 0, &vi); }
    ViStatus write(const QByteArray &bytes)
    {
        ViUInt32 n = 0;
        return viWrite(vi, reinterpret_cast<const unsigned char *>(bytes.constData()), ViUInt32(bytes.size()),
                       &n);
    }
    ViStatus read(QByteArray &reply, ViUInt32 count = 100)
    {
        reply = QByteArray(int(count), '\0');
        ViUInt32 n = 0;
        const ViStatus st = viRead(vi, reinterpret_cast<unsigned char *>(reply.data()), count, &n);
        reply.truncate(int(n));
        return st;
    }
    QStringList search(const char *expr = "USB?*INSTR", ViStatus *status = nullptr)
    {
        ViFindList list = 0;
        ViUInt32 count = 0;
        char name[VI_FIND_BUFLEN] = {};
        const ViStatus st = viFindRsrc(rm, expr, &list, &count, name);
        if (status)
            *status = st;
        QStringList names;
        for (ViUInt32 i = 0; st >= 0 && i < count; ++i) {
            if (i > 0)
                viFindNext(list, name);
            names << QString::fromLatin1(name);
        }
        return names;
    }

    FakeUsbtmc fake;
    ViSession rm = 0;
    ViSession vi = 0;
};

} // namespace

class TestUsbtmc : public QObject
{
    Q_OBJECT

private slots:
    void sysfsText_data();
    void sysfsText();
    void assembly_data();
    void assembly();

    void search_data();
    void search();
    void open_data();
    void open();
    void reading_data();
    void reading();
    void timeoutDropsTheLateReply_data();
    void timeoutDropsTheLateReply();
    void unplugLosesTheConnection();
    void describesItself();
};

void TestUsbtmc::sysfsText_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected"); // "-" for nothing
    QTest::newRow("vendor") << "hex16" << QByteArray("1a2b\n") << "6699";
    QTest::newRow("upper-case hex") << "hex16" << QByteArray("1A2B") << "6699";
    QTest::newRow("interface") << "hex8" << QByteArray("01\n") << "1";
    QTest::newRow("not hex") << "hex16" << QByteArray("zz\n") << "-";
    QTest::newRow("too large") << "hex16" << QByteArray("12345\n") << "-";
    QTest::newRow("empty") << "hex16" << QByteArray("\n") << "-";
    QTest::newRow("serial") << "serial" << QByteArray("SN0001\n") << "SN0001";
    QTest::newRow("serial with spaces and ::") << "serial" << QByteArray(" A B::C\n") << "A_B__C";
    QTest::newRow("serial not ASCII") << "serial"
                                      << QByteArray("\xD0\x96"
                                                    "1")
                                      << "__1";
    QTest::newRow("blank serial") << "serial" << QByteArray(" \n") << "";
    QTest::newRow("node") << "node" << QByteArray("usbtmc12") << "12";
    QTest::newRow("other node") << "node" << QByteArray("usbtmcX") << "-";
    QTest::newRow("bare prefix") << "node" << QByteArray("usbtmc") << "-";
}

void TestUsbtmc::sysfsText()
{
    QFETCH(QString, function);
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    const std::string s = text.toStdString();
    std::optional<unsigned> n;
    if (function == "serial") {
        QCOMPARE(QString::fromStdString(usbtmc::resourceSerial(s)), expected);
        return;
    }
    if (function == "hex16")
        n = usbtmc::parseHexAttribute(s, 0xFFFF);
    else if (function == "hex8")
        n = usbtmc::parseHexAttribute(s, 0xFF);
    else
        n = usbtmc::nodeNumber(s);
    QCOMPARE(n ? QString::number(*n) : QString("-"), expected);
}

void TestUsbtmc::assembly_data()
{
    // Transfers as the driver hands them out: "bytes" or "bytes|eom", "!errno" for a failure.
    QTest::addColumn<QStringList>("transfers");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("oldKernel");
    QTest::addColumn<bool>("termChar");
    QTest::addColumn<ViStatus>("status");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("one transfer") << QStringList{"OFF\n|eom"} << 100 << false << false << VI_SUCCESS
                                  << QByteArray("OFF\n");
    QTest::newRow("split reply") << QStringList{"RQ S", "witc", "h\n|eom"} << 100 << false << false
                                 << VI_SUCCESS << QByteArray("RQ Switch\n");
    QTest::newRow("longer than the count")
        << QStringList{"RQ S", "wi"} << 6 << false << false << VI_SUCCESS_MAX_CNT << QByteArray("RQ Swi");
    QTest::newRow("term char before the end")
        << QStringList{"AB\n"} << 100 << false << true << VI_SUCCESS_TERM_CHAR << QByteArray("AB\n");
    QTest::newRow("bad reply header")
        << QStringList{""} << 100 << false << false << VI_ERROR_IO << QByteArray();
    QTest::newRow("bad header after data")
        << QStringList{"AB", ""} << 100 << false << false << VI_ERROR_IO << QByteArray("AB");
    QTest::newRow("empty message") << QStringList{"|eom"} << 100 << false << false << VI_SUCCESS
                                   << QByteArray();
    QTest::newRow("time-out") << QStringList{"!" + QString::number(ETIMEDOUT)} << 100 << false << false
                              << VI_ERROR_TMO << QByteArray();
    QTest::newRow("unplugged mid-reply") << QStringList{"AB", "!" + QString::number(ENODEV)} << 100 << false
                                         << false << VI_ERROR_CONN_LOST << QByteArray("AB");
    QTest::newRow("old kernel, whole message")
        << QStringList{"OFF\n"} << 100 << true << false << VI_SUCCESS << QByteArray("OFF\n");
    QTest::newRow("old kernel, full count")
        << QStringList{"OFF"} << 3 << true << false << VI_SUCCESS_MAX_CNT << QByteArray("OFF");
    QTest::newRow("zero count") << QStringList{} << 0 << false << false << VI_SUCCESS_MAX_CNT << QByteArray();
}

void TestUsbtmc::assembly()
{
    QFETCH(QStringList, transfers);
    QFETCH(int, count);
    QFETCH(bool, oldKernel);
    QFETCH(bool, termChar);
    QFETCH(ViStatus, status);
    QFETCH(QByteArray, data);
    usbtmc::ReadOptions options;
    options.knowsEndOfMessage = !oldKernel;
    options.termCharEnabled = termChar;
    QByteArray buf(count + 1, '\xEE');
    int next = 0;
    const usbtmc::ReadResult r =
        usbtmc::assembleRead(reinterpret_cast<unsigned char *>(buf.data()), size_t(count), options,
                             [&](unsigned char *at, size_t room) {
                                 usbtmc::Transfer t;
                                 if (next >= transfers.size())
                                     qFatal("read past the last transfer");
                                 const QString spec = transfers.at(next++);
                                 if (spec.startsWith('!')) {
                                     t.error = spec.mid(1).toInt();
                                     return t;
                                 }
                                 const QByteArray bytes = spec.section('|', 0, 0).toLatin1();
                                 t.bytes = std::min(room, size_t(bytes.size()));
                                 std::memcpy(at, bytes.constData(), t.bytes);
                                 t.endOfMessage = spec.endsWith("|eom");
                                 return t;
                             });
    QCOMPARE(r.status, status);
    QCOMPARE(buf.left(int(r.count)), data);
    QCOMPARE(buf.at(count), '\xEE'); // nothing written past the count
    QCOMPARE(next, transfers.size());
}

void TestUsbtmc::search_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("one switch") << switchNode << "USB?*INSTR" << QStringList{switchName};
    QTest::newRow("interface 1, no serial, in node order")
        << QString(switchNode) + "[usbtmc2]\nvendor = 0957\nproduct = 1755\ninterface = 01\n"
                                 "[usbtmc10]\nvendor = 0957\nproduct = 0007\n"
        << "USB?*INSTR"
        << QStringList{switchName, "USB0::0x0957::0x1755::3-1::1::INSTR", "USB0::0x0957::0x0007::2-1::INSTR"};
    QTest::newRow("unreadable ids are passed over") << QString(switchNode) + "[usbtmc1]\nvendor = zz\n"
                                                    << "USB?*INSTR" << QStringList{switchName};
    QTest::newRow("expression picks") << QString(switchNode) + "[usbtmc1]\nvendor = 0957\nserial = B\n"
                                      << "USB?*0x0957?*" << QStringList{"USB0::0x0957::0x4076::B::INSTR"};
    QTest::newRow("nothing attached") << ""
                                      << "USB?*INSTR" << QStringList{};
}

void TestUsbtmc::search()
{
    REQUIRE_FAKE_USBTMC();
    QFETCH(QString, script);
    QFETCH(QString, expression);
    QFETCH(QStringList, names);
    Bench b(script);
    QVERIFY(b.fake.isReady());
    ViStatus st = 0;
    QCOMPARE(b.search(expression.toLatin1().constData(), &st), names);
    QCOMPARE(st, names.isEmpty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS);
}

void TestUsbtmc::open_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("name");
    QTest::addColumn<ViStatus>("status");
    QTest::newRow("as listed") << switchNode << switchName << VI_SUCCESS;
    QTest::newRow("interface 0 given")
        << switchNode << "USB0::0x1A2B::0x4076::SN0001::0::INSTR" << VI_SUCCESS;
    QTest::newRow("decimal ids, lower case")
        << switchNode << "usb0::6699::16502::sn0001::instr" << VI_SUCCESS;
    QTest::newRow("no board number") << switchNode << "USB::0x1a2b::0x4076::SN0001::INSTR" << VI_SUCCESS;
    QTest::newRow("other serial") << switchNode << "USB0::0x1A2B::0x4076::SN0002::INSTR"
                                  << VI_ERROR_RSRC_NFOUND;
    QTest::newRow("other interface") << switchNode << "USB0::0x1A2B::0x4076::SN0001::1::INSTR"
                                     << VI_ERROR_RSRC_NFOUND;
    QTest::newRow("not a name") << switchNode << "USB0::SN0001" << VI_ERROR_INV_RSRC_NAME;
    QTest::newRow("no read permission") << QString(switchNode) + "permission = none\n"
                                        << switchName << VI_ERROR_NPERMISSION;
}

void TestUsbtmc::open()
{
    REQUIRE_FAKE_USBTMC();
    QFETCH(QString, script);
    QFETCH(QString, name);
    QFETCH(ViStatus, status);
    Bench b(script);
    QCOMPARE(b.open(name.toLatin1().constData()), status);
    if (status < 0) {
        QCOMPARE(b.vi, ViSession(0));
        return;
    }
    // VISA's default time-out goes to the driver.
    QVERIFY2(b.fake.log().contains("ioctl usbtmc0 SET_TIMEOUT 2000"), qPrintable(b.fake.log()));
    QCOMPARE(b.write("*IDN?\n"), VI_SUCCESS);
    QByteArray reply;
    QCOMPARE(b.read(reply), VI_SUCCESS);
    QCOMPARE(reply, idnReply);
}

void TestUsbtmc::reading_data()
{
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("count");
    QTest::addColumn<ViStatus>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("transfers");
    QTest::newRow("split over transfers") << "transfer = 5\n"
                                          << QByteArray("*IDN?\n") << 100 << VI_SUCCESS << idnReply << 7;
    QTest::newRow("longer than the count")
        << "transfer = 5\n"
        << QByteArray("*IDN?\n") << 12 << VI_SUCCESS_MAX_CNT << idnReply.left(12) << 3;
    QTest::newRow("old kernel") << "kernel = old\n"
                                << QByteArray("*IDN?\n") << 100 << VI_SUCCESS << idnReply << 1;
    QTest::newRow("bad reply header")
        << "bad-header = SWITCH:STATE?\n"
        << QByteArray("SWITCH:STATE?\n") << 100 << VI_ERROR_IO << QByteArray() << 1;
}

void TestUsbtmc::reading()
{
    REQUIRE_FAKE_USBTMC();
    QFETCH(QString, extra);
    QFETCH(QByteArray, query);
    QFETCH(int, count);
    QFETCH(ViStatus, status);
    QFETCH(QByteArray, reply);
    QFETCH(int, transfers);
    Bench b(switchNode + extra);
    QCOMPARE(b.open(), VI_SUCCESS);
    QCOMPARE(b.write(query), VI_SUCCESS);
    QByteArray got;
    QCOMPARE(b.read(got, ViUInt32(count)), status);
    QCOMPARE(got, reply);
    const QString log = b.fake.log();
    QCOMPARE(log.count(QRegularExpression("^read usbtmc0 \\d+", QRegularExpression::MultilineOption)),
             transfers);
    if (status == VI_SUCCESS_MAX_CNT) {
        // The rest of the message is the next read's.
        QCOMPARE(b.read(got), VI_SUCCESS);
        QCOMPARE(got, idnReply.mid(count));
    }
    // The session goes on with the next query.
    QCOMPARE(b.write("SWITCH:STATE?\n"), VI_SUCCESS);
    QCOMPARE(b.read(got), VI_SUCCESS);
    QCOMPARE(got, QByteArray("PORT1\n"));
}

void TestUsbtmc::timeoutDropsTheLateReply_data()
{
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QString>("dropping"); // what the device saw after the time-out
    QTest::newRow("abort") << ""
                           << "ETIMEDOUT\nioctl usbtmc0 ABORT_BULK_IN\n";
    QTest::newRow("abort refused, clear")
        << "abort = fails\n"
        << "ETIMEDOUT\nioctl usbtmc0 ABORT_BULK_IN -> EPIPE\nioctl usbtmc0 CLEAR\n";
}

void TestUsbtmc::timeoutDropsTheLateReply()
{
    REQUIRE_FAKE_USBTMC();
    QFETCH(QString, extra);
    QFETCH(QString, dropping);
    Bench b(QString(switchNode) + "late = *IDN?\nlate-ms = 300\n" + extra);
    QCOMPARE(b.open(), VI_SUCCESS);
    // "Immediate" is the shortest time-out the driver takes.
    QCOMPARE(viSetAttribute(b.vi, VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE), VI_SUCCESS);
    ViUInt32 tmo = 99;
    QCOMPARE(viGetAttribute(b.vi, VI_ATTR_TMO_VALUE, &tmo), VI_SUCCESS);
    QCOMPARE(tmo, VI_TMO_IMMEDIATE);
    QVERIFY2(b.fake.log().contains("SET_TIMEOUT 100\n"), qPrintable(b.fake.log()));
    QVERIFY(!b.fake.log().contains("SET_TIMEOUT 0"));

    QCOMPARE(b.write("*IDN?\n"), VI_SUCCESS);
    QByteArray got;
    QCOMPARE(b.read(got), VI_ERROR_TMO);
    QVERIFY2(b.fake.log().contains(dropping), qPrintable(b.fake.log()));
    QTest::qWait(350); // the late reply would have arrived by now
    QCOMPARE(viSetAttribute(b.vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
    QCOMPARE(b.write("SWITCH:STATE?\n"), VI_SUCCESS);
    QCOMPARE(b.read(got), VI_SUCCESS);
    QCOMPARE(got, QByteArray("PORT1\n"));
}

void TestUsbtmc::unplugLosesTheConnection()
{
    REQUIRE_FAKE_USBTMC();
    Bench b(QString(switchNode) + "transfer = 5\nunplug-after-transfers = 2\n");
    QCOMPARE(b.open(), VI_SUCCESS);
    QCOMPARE(b.write("*IDN?\n"), VI_SUCCESS);
    QByteArray got;
    QCOMPARE(b.read(got), VI_ERROR_CONN_LOST);
    QCOMPARE(got, idnReply.left(10));
    QCOMPARE(b.write("*IDN?\n"), VI_ERROR_CONN_LOST);
    QCOMPARE(b.search(), QStringList());
    QCOMPARE(viClose(b.vi), VI_SUCCESS);
}

void TestUsbtmc::describesItself()
{
    ViSession rm = 0;
    QCOMPARE(viOpenDefaultRM(&rm), VI_SUCCESS);
    char text[VI_FIND_BUFLEN] = {};
    QCOMPARE(viGetAttribute(rm, VI_ATTR_RSRC_MANF_NAME, text), VI_SUCCESS);
    QCOMPARE(QString(text), QString(RQ_MANUFACTURER));
    ViUInt32 version = 0;
    QCOMPARE(viGetAttribute(rm, VI_ATTR_RSRC_SPEC_VERSION, &version), VI_SUCCESS);
    QCOMPARE(version, RQ_SPEC_VERSION);
    ViUInt16 type = 0, board = 9;
    char cls[VI_FIND_BUFLEN] = {}, expanded[VI_FIND_BUFLEN] = {};
    QCOMPARE(viParseRsrcEx(rm, "usb::0x1a2b::0x4076::SN1::INSTR", &type, &board, cls, expanded, nullptr),
             VI_SUCCESS);
    QCOMPARE(type, VI_INTF_USB);
    QCOMPARE(board, ViUInt16(0));
    QCOMPARE(QString(cls), QString("INSTR"));
    QCOMPARE(QString(expanded), QString("USB0::0x1A2B::0x4076::SN1::0::INSTR"));
    QCOMPARE(viStatusDesc(rm, VI_ERROR_TMO, text), VI_SUCCESS);
    QVERIFY(QString(text).startsWith("VI_ERROR_TMO"));
    QCOMPARE(viClose(rm), VI_SUCCESS);
    QCOMPARE(viClose(rm), VI_ERROR_INV_OBJECT);
}

QTEST_GUILESS_MAIN(TestUsbtmc)
#include "tst_usbtmc.moc"
