// Which VISA library is loaded, and what happens when none is usable.

#include "instrument/VisaControl.h"
#include "instrument/VisaLibrary.h"

#include <QDir>
#include <QtTest>

// Checks how VisaLibrary picks a library file from its candidates and how VisaControl behaves when
// it gets none. One complete simulator and one library lacking a function serve as test files.
// Candidates come from an explicit list, from the RQ4076_VISA_LIBRARY variable or from the
// platform's default list. The variable belongs to the whole process, so tests that change it put
// the saved value back for those that follow.
class TestVisaLoading : public QObject
{
    Q_OBJECT

    const std::string sim = RQ4076_SIM_PATH;
    const std::string partial = RQ4076_PARTIAL_PATH;

private slots:
    void firstCompleteLibraryWins_data();
    void firstCompleteLibraryWins();
    void environmentNamesTheOnlyFile();
    void platformListWithoutChoice();
    void unusableLibraryFailsEveryCall_data();
    void unusableLibraryFailsEveryCall();
};

// An empty "loaded" means that no candidate is usable. A library that lacks a function counts as
// unusable even if it can be opened, so the last row must pass over both the missing file and the
// partial library.
void TestVisaLoading::firstCompleteLibraryWins_data()
{
    QTest::addColumn<QStringList>("candidates");
    QTest::addColumn<QString>("loaded");
    const QString s = QString::fromStdString(sim);
    const QString p = QString::fromStdString(partial);
    QTest::newRow("nothing") << QStringList() << "";
    QTest::newRow("missing file") << QStringList{"/nonexistent/libvisa.so"} << "";
    // This test's own source serves as a file that exists but cannot be loaded as a library.
    QTest::newRow("not a library") << QStringList{QFINDTESTDATA("tst_visaloading.cpp")} << "";
    QTest::newRow("lacks a function") << QStringList{p} << "";
    QTest::newRow("complete") << QStringList{s} << s;
    QTest::newRow("skips to the complete one") << QStringList{"/nonexistent/libvisa.so", p, s} << s;
}

void TestVisaLoading::firstCompleteLibraryWins()
{
    QFETCH(QStringList, candidates);
    QFETCH(QString, loaded);
    std::vector<std::string> files;
    for (const QString &c : candidates)
        files.push_back(c.toStdString());
    VisaLibrary library(files);
    QCOMPARE(library.isLoaded(), !loaded.isEmpty());
    QCOMPARE(QString::fromStdString(library.path()), loaded);
    ViSession rm = 99;
    // The function table can be called even when nothing was loaded; the call then returns a
    // negative status, so callers need no separate check for missing functions.
    const ViStatus st = library.functions().openDefaultRM(&rm);
    QCOMPARE(st < 0, loaded.isEmpty());
    if (st >= 0)
        library.functions().close(rm);
}

void TestVisaLoading::environmentNamesTheOnlyFile()
{
    const QByteArray saved = qgetenv("RQ4076_VISA_LIBRARY");
    // A bare name is a file in the current folder, never a search of the library path.
    qputenv("RQ4076_VISA_LIBRARY", "libc.so.6");
    const std::vector<std::string> chosen = VisaLibrary::defaultCandidates();
    QCOMPARE(chosen.size(), size_t(1));
    QCOMPARE(QDir::fromNativeSeparators(QString::fromStdString(chosen.front())),
             QDir::current().absoluteFilePath("libc.so.6"));
    // The default constructor uses the same candidates, and no library is loaded under this
    // choice.
    QVERIFY(!VisaLibrary().isLoaded());
    qputenv("RQ4076_VISA_LIBRARY", saved);
}

void TestVisaLoading::platformListWithoutChoice()
{
    const QByteArray saved = qgetenv("RQ4076_VISA_LIBRARY");
    qunsetenv("RQ4076_VISA_LIBRARY");
    const std::vector<std::string> list = VisaLibrary::defaultCandidates();
    // Restored right after the list is taken, before the checks, because a failed QCOMPARE or
    // QVERIFY returns from the function at once.
    qputenv("RQ4076_VISA_LIBRARY", saved);
#ifdef Q_OS_WIN
    // visa32.dll in the system directory, by full path, and nothing else (the Windows test loads it).
    QCOMPARE(list.size(), size_t(1));
    QVERIFY(QDir::isAbsolutePath(QString::fromStdString(list.front())));
    QVERIFY(QString::fromStdString(list.front()).endsWith("\\visa32.dll", Qt::CaseInsensitive));
#else
    QVERIFY(list.size() >= 2);
    QCOMPARE(QString::fromStdString(list.front()), QString("libvisa.so.7"));
    // Kept as an iterator because its place in the list is compared further down, not just its
    // presence.
    const auto vendor = std::find(list.begin(), list.end(), "/opt/keysight/iolibs/libktvisa32.so");
    QVERIFY(vendor != list.end());
#ifdef Q_OS_LINUX
    // Then our usbtmc VISA, after every vendor library and by absolute paths only: the copy beside the
    // program, then the installed one.
    QCOMPARE(QString::fromStdString(list[list.size() - 2]),
             QCoreApplication::applicationDirPath() + "/librq4076usbtmc.so");
    QVERIFY(QString::fromStdString(list.back()).endsWith("/librq4076usbtmc.so"));
    QVERIFY(QDir::isAbsolutePath(QString::fromStdString(list.back())));
    // The last two entries are our own library, so the vendor's must lie before them to be tried
    // first.
    QVERIFY(vendor < list.end() - 2);
#endif
#endif
}

void TestVisaLoading::unusableLibraryFailsEveryCall_data()
{
    QTest::addColumn<QByteArray>("library");
    QTest::newRow("missing") << QByteArray("/nonexistent/libvisa.so");
    QTest::newRow("lacks a function") << QByteArray(RQ4076_PARTIAL_PATH);
}

void TestVisaLoading::unusableLibraryFailsEveryCall()
{
    QFETCH(QByteArray, library);
    const QByteArray saved = qgetenv("RQ4076_VISA_LIBRARY");
    qputenv("RQ4076_VISA_LIBRARY", library);
    VisaControl control;
    // The variable names the bad library only while VisaControl is constructed. The calls below
    // still fail after it is restored, so the choice of library is made in the constructor.
    qputenv("RQ4076_VISA_LIBRARY", saved);
    QStringList devices;
    QCOMPARE(control.findDevices(devices), int(VisaControl::NoResourceManager));
    QVERIFY(devices.isEmpty());
    QCOMPARE(control.openDevice("ACME"), int(VisaControl::NoResourceManager));
    QCOMPARE(control.writeCommand("SWITCH:STATE?\n"), int(VisaControl::WriteFailed));
    QString text;
    QCOMPARE(control.readResponse(text), int(VisaControl::ReadFailed));
    // Closing succeeds even without a library, as there is no session to release.
    QCOMPARE(control.closeDevice(), 0);
}

QTEST_GUILESS_MAIN(TestVisaLoading)
#include "tst_visaloading.moc"
