// The Windows-only paths, for real (under wine in CI): the executable's own resources and subsystem,
// the loader's system-directory rule, and device-change messages sent to the window's HWND.

#include "Fixture.h"
#include "SimControl.h"
#include "WarningCatcher.h"
#include "WindowProbe.h"
#include "instrument/VisaLibrary.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QtTest>

#include <windows.h>

namespace {

QString systemVisa()
{
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    return QDir(QString::fromWCharArray(dir, int(n))).filePath("visa32.dll");
}

QString versionString(const QByteArray &info, const char *name)
{
    void *value = nullptr;
    UINT size = 0;
    const QString path = QStringLiteral("\\StringFileInfo\\040904b0\\") + QLatin1String(name);
    if (!VerQueryValueW(info.constData(), reinterpret_cast<LPCWSTR>(path.utf16()), &value, &size))
        return QStringLiteral("(absent)");
    return QString::fromWCharArray(static_cast<const wchar_t *>(value)).left(int(size)).remove(QChar(0));
}

// Files put in place for one test and taken away again.
struct Planted
{
    QStringList files;
    ~Planted()
    {
        for (const QString &f : files)
            takeAway(f);
    }
    // A loaded DLL cannot be deleted, but it can be renamed out of the way.
    static void takeAway(const QString &file)
    {
        if (QFile::remove(file) || !QFile::exists(file))
            return;
        const QString aside = file + ".old-" + QString::number(QDateTime::currentMSecsSinceEpoch());
        QFile::rename(file, aside);
    }
    bool put(const QString &from, const QString &to)
    {
        takeAway(to);
        if (!QFile::copy(from, to))
            return false;
        files << to;
        return true;
    }
};

} // namespace

class TestWindows : public QObject
{
    Q_OBJECT

    SimControl &sim = SimControl::instance();

private slots:
    void executableResources();
    void loaderTakesTheSystemDirectoryOnly();
    void deviceChangeMessagesToTheWindow();
};

void TestWindows::executableResources()
{
    const QString program = QStringLiteral(RQ4076_PROGRAM);
    QFile file(program);
    QVERIFY(file.open(QFile::ReadOnly));
    const QByteArray image = file.readAll();
    // A GUI-subsystem program: the optional header's Subsystem field is 2.
    const quint32 pe = *reinterpret_cast<const quint32 *>(image.constData() + 0x3C);
    QCOMPARE(image.mid(int(pe), 4), QByteArray("PE\0\0", 4));
    const quint16 subsystem = *reinterpret_cast<const quint16 *>(image.constData() + pe + 4 + 20 + 68);
    QCOMPARE(subsystem, quint16(IMAGE_SUBSYSTEM_WINDOWS_GUI));

    const std::wstring wide = QDir::toNativeSeparators(program).toStdWString();
    HMODULE module =
        LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    QVERIFY(module);
    HRSRC group = FindResourceW(module, L"IDI_ICON1", MAKEINTRESOURCEW(14)); // RT_GROUP_ICON
    QVERIFY2(group, "no icon group IDI_ICON1");
    const auto *dir = static_cast<const quint8 *>(LockResource(LoadResource(module, group)));
    QVERIFY(dir);
    QCOMPARE(*reinterpret_cast<const quint16 *>(dir + 2), quint16(1)); // icons
    QCOMPARE(*reinterpret_cast<const quint16 *>(dir + 4), quint16(1)); // one entry
    const quint8 *entry = dir + 6;
    QCOMPARE(int(entry[0]), 0);   // width 256
    QCOMPARE(int(entry[1]), 219); // height
    QCOMPARE(*reinterpret_cast<const quint16 *>(entry + 6), quint16(32));
    QCOMPARE(*reinterpret_cast<const quint16 *>(entry + 12), quint16(1));     // icon number 1
    QVERIFY(FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(3))); // RT_ICON 1
    FreeLibrary(module);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
    QVERIFY(size > 0);
    QByteArray info(int(size), '\0');
    QVERIFY(GetFileVersionInfoW(wide.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    QVERIFY(VerQueryValueW(info.constData(), L"\\", reinterpret_cast<void **>(&fixed), &len));
    QCOMPARE(fixed->dwFileVersionMS | fixed->dwFileVersionLS | fixed->dwProductVersionMS |
                 fixed->dwProductVersionLS,
             DWORD(0));
    QCOMPARE(fixed->dwFileType, DWORD(VFT_APP));
    QCOMPARE(fixed->dwFileOS, DWORD(VOS__WINDOWS32));
    WORD *translation = nullptr;
    QVERIFY(VerQueryValueW(info.constData(), L"\\VarFileInfo\\Translation",
                           reinterpret_cast<void **>(&translation), &len));
    QCOMPARE(translation[0], WORD(0x0409));
    QCOMPARE(translation[1], WORD(1200));
    QCOMPARE(versionString(info, "FileVersion"), QString("0.0.0.0"));
    QCOMPARE(versionString(info, "ProductVersion"), QString("0.0.0.0"));
    QCOMPARE(versionString(info, "OriginalFilename"), QString("RQ4076_CONTROL.exe"));
    QCOMPARE(versionString(info, "ProductName"), QString("RQ4076_CONTROL"));
    for (const char *empty : {"CompanyName", "FileDescription", "LegalCopyright"})
        QCOMPARE(versionString(info, empty), QString());
}

void TestWindows::loaderTakesTheSystemDirectoryOnly()
{
    const QString system = systemVisa();
    if (QFile::exists(system))
        QSKIP(qPrintable("a VISA is installed here (" + system + "); its place is not ours to change"));
    QFile probe(system);
    if (!probe.open(QFile::WriteOnly))
        QSKIP(qPrintable("the system directory is not writable here: " + system));
    probe.close();
    QFile::remove(system);

    // A failing visa32.dll beside the program and in the current directory, which must never load.
    QTemporaryDir cwd;
    Planted planted;
    QVERIFY(planted.put(RQ4076_PARTIAL_PATH,
                        QDir(QCoreApplication::applicationDirPath()).filePath("visa32.dll")));
    QVERIFY(planted.put(RQ4076_PARTIAL_PATH, QDir(cwd.path()).filePath("visa32.dll")));
    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    const QByteArray chosen = qgetenv("RQ4076_VISA_LIBRARY");
    qunsetenv("RQ4076_VISA_LIBRARY");

    const std::vector<std::string> candidates = VisaLibrary::defaultCandidates();
    QCOMPARE(candidates.size(), size_t(1));
    QCOMPARE(QDir::fromNativeSeparators(QString::fromStdString(candidates.front())).toLower(),
             QDir::fromNativeSeparators(system).toLower());

    {
        // None in the system directory: the panel starts, lists nothing and warns once.
        WarningCatcher caught;
        ProbeWindow window;
        window.show();
        QCOMPARE(child<QListWidget>(window, "lwDevicesList")->count(), 0);
        QTRY_COMPARE(caught.texts(), QStringList{fixture::noManagerWarning});
    }
    {
        // Not a DLL at all: refused without any error box from the system.
        QFile bad(system);
        QVERIFY(bad.open(QFile::WriteOnly));
        bad.write("not a library");
        bad.close();
        planted.files << system;
        QVERIFY(!VisaLibrary().isLoaded());
    }
    {
        // The simulator as the system's VISA: that one is taken.
        QVERIFY(planted.put(RQ4076_SIM_PATH, system));
        const VisaLibrary library;
        QVERIFY(library.isLoaded());
        QCOMPARE(QDir::fromNativeSeparators(QString::fromStdString(library.path())).toLower(),
                 QDir::fromNativeSeparators(system).toLower());
        WarningCatcher caught;
        ProbeWindow window;
        QCOMPARE(child<QListWidget>(window, "lwDevicesList")->count(), 2);
        QVERIFY(caught.warnings.isEmpty());
    }
    qputenv("RQ4076_VISA_LIBRARY", chosen);
    QDir::setCurrent(oldCwd);
}

void TestWindows::deviceChangeMessagesToTheWindow()
{
    const QString a = "[instrument]\nresource = USB0::0x1A2B::0x4076::A::INSTR\nidn = RQ A\n";
    const QString b = "[instrument]\nresource = USB0::0x1A2B::0x4076::B::INSTR\nidn = RQ B\n";
    sim.configure(a);
    WarningCatcher caught;
    ProbeWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *list = child<QListWidget>(window, "lwDevicesList");
    QCOMPARE(list->count(), 1);
    const HWND hwnd = reinterpret_cast<HWND>(window.winId());

    // Sent: the refresh has run when SendMessage returns, and the message's result is 0.
    sim.rewrite(a + b);
    QCOMPARE(SendMessageW(hwnd, WM_DEVICECHANGE, 7 /* DBT_DEVNODES_CHANGED */, 0), LRESULT(0));
    QCOMPARE(list->count(), 2);
    // Posted: it runs when the event loop gets to it.
    sim.rewrite(b);
    QVERIFY(PostMessageW(hwnd, WM_DEVICECHANGE, 7, 0));
    QTRY_COMPARE(list->count(), 1);
    QCOMPARE(list->item(0)->text(), QString("RQ B"));

    // A burst while a refresh's warning is open: one more refresh after it, never one inside it.
    sim.configure("[manager]\nopen = fail\n");
    bool burstSent = false;
    caught.whileOpen = [&](const CaughtWarning &) {
        if (burstSent)
            return;
        burstSent = true;
        for (int i = 0; i < 5; ++i)
            PostMessageW(hwnd, WM_DEVICECHANGE, 7, 0);
        SendMessageW(hwnd, WM_DEVICECHANGE, 7, 0);
        QCoreApplication::processEvents(); // the posted ones arrive while the box is still up
    };
    sim.clearLog();
    SendMessageW(hwnd, WM_DEVICECHANGE, 7, 0);
    QVERIFY(burstSent);
    QCOMPARE(caught.warnings.size(), 2);
    for (const CaughtWarning &w : caught.warnings)
        QCOMPARE(w.boxesOpen, 1);
    QCOMPARE(sim.calls("viOpenDefaultRM").size(), 2);

    // Any other message goes on to Qt: WM_CLOSE closes the window.
    caught.whileOpen = nullptr;
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    QTRY_VERIFY(!window.isVisible());
}

QTEST_MAIN(TestWindows)
#include "tst_windows.moc"
