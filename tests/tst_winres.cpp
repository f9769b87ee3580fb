// The executable's Windows resources, compiled from the resource script and read back.

#include <QFile>
#include <QtEndian>
#include <QtTest>

namespace {

// Loads a compiled resource file into a list of records once, before the tests, which then look
// records up by numeric type and check their bytes. `readRes` splits the file into records, and
// `readVersionNode` unfolds the version record into a tree by calling itself. Both decode
// little-endian fields through `word` and `dword` at byte offsets, and both depend on padding to
// 4-byte boundaries. The list stays unchanged after loading, so the pointers `find` returns remain
// valid throughout a test.
struct Resource
{
    QVariant type; // int id or QString name
    QVariant name;
    quint16 language = 0;
    QByteArray data;
};

// `at` counts bytes, not words, and needs no alignment; the caller keeps it inside the array.
quint16 word(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}
quint32 dword(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

// An id (0xFFFF then a number) or a NUL-terminated UTF-16 name; returns the offset past it.
int readIdOrName(const QByteArray &b, int at, QVariant &out)
{
    if (word(b, at) == 0xFFFF) {
        out = int(word(b, at + 2));
        return at + 4;
    }
    QString name;
    while (word(b, at) != 0) {
        name += QChar(word(b, at));
        at += 2;
    }
    out = name;
    // `at` now stands on the terminator, so 2 steps over it. `IDI_ICON1` takes 9 * 2 + 2 = 20
    // bytes.
    return at + 2;
}

QList<Resource> readRes(const QByteArray &b)
{
    QList<Resource> result;
    int at = 0;
    // A record needs at least its two size fields, 8 bytes, to be read.
    while (at + 8 <= b.size()) {
        const quint32 dataSize = dword(b, at);
        const quint32 headerSize = dword(b, at + 4);
        Resource r;
        int p = readIdOrName(b, at + 8, r.type);
        p = readIdOrName(b, p, r.name);
        // The fixed fields start on a 4-byte boundary: a numeric type and a four-letter name end
        // at 8 + 4 + 10 = 22, which rounds up to 24.
        p = (p + 3) & ~3;
        // Skips the data version (4 bytes) and the memory flags (2 bytes).
        r.language = word(b, p + 6);
        // The data is found from the header size, counted from the start of the record, so the
        // header fields after the language need no reading.
        r.data = b.mid(at + int(headerSize), int(dataSize));
        // A 32-bit resource file opens with an empty record that marks its format; it is stepped
        // over, not listed.
        if (dataSize > 0)
            result.append(r);
        // Padding follows the data: a 32-byte header with 5 bytes of data puts the next record at
        // 40.
        at = (at + int(headerSize) + int(dataSize) + 3) & ~3;
    }
    return result;
}

struct VersionNode
{
    QString key;
    QByteArray value;
    int type = 0;
    QList<VersionNode> children;
};

// Offsets are rounded relative to the start of `b`, so `b` must be the whole version resource and
// not a slice beginning at a child.
VersionNode readVersionNode(const QByteArray &b, int at)
{
    VersionNode node;
    const int length = word(b, at);
    const int valueLength = word(b, at + 2);
    node.type = word(b, at + 4);
    int p = at + 6;
    while (word(b, p) != 0) {
        node.key += QChar(word(b, p));
        p += 2;
    }
    // Past the terminator, then up to the boundary. For `VS_VERSION_INFO` at offset 0, the key
    // ends at 36 and the value starts at 40.
    p = (p + 2 + 3) & ~3;
    const int valueBytes = node.type == 1 ? valueLength * 2 : valueLength;
    node.value = b.mid(p, valueBytes);
    p = (p + valueBytes + 3) & ~3;
    // The node's length includes its children, so whatever is left after the value is more nodes.
    while (p < at + length) {
        VersionNode c = readVersionNode(b, p);
        node.children.append(c);
        p = (p + word(b, p) + 3) & ~3;
    }
    return node;
}

QString text(const QByteArray &utf16)
{
    QString s = QString::fromUtf16(reinterpret_cast<const char16_t *>(utf16.constData()), utf16.size() / 2);
    while (s.endsWith(QChar(0)))
        s.chop(1);
    return s;
}

} // namespace

class TestWinRes : public QObject
{
    Q_OBJECT

    QList<Resource> resources;

    // Gives the first record of that type, or null if there is none, which `noManifest` relies on.
    const Resource *find(int type) const
    {
        for (const Resource &r : resources)
            if (r.type == QVariant(type))
                return &r;
        return nullptr;
    }

private slots:
    // Qt runs this before the other slots and skips them if it fails.
    void initTestCase()
    {
        QFile file(RQ4076_WINDOWS_RES);
        QVERIFY(file.open(QFile::ReadOnly));
        resources = readRes(file.readAll());
    }

    void iconGroup()
    {
        const Resource *group = find(14); // RT_GROUP_ICON
        QVERIFY(group);
        QCOMPARE(group->name.toString(), QString("IDI_ICON1"));
        const QByteArray &g = group->data;
        QCOMPARE(word(g, 2), quint16(1));  // icons
        QCOMPARE(word(g, 4), quint16(1));  // one entry
        QCOMPARE(quint8(g[6]), quint8(0)); // width 256
        // Without the cast, a signed char would read 219 as -37.
        QCOMPARE(quint8(g[7]), quint8(219));
        QCOMPARE(word(g, 12), quint16(32)); // bits per pixel
        QCOMPARE(word(g, 18), quint16(1));  // icon number 1

        // The icon is the bundle's icon image, byte for byte.
        const Resource *icon = find(3); // RT_ICON
        QVERIFY(icon);
        QCOMPARE(icon->name, QVariant(1));
        QFile ico(QStringLiteral(RQ4076_SOURCE_DIR "/Icons/oxal.ico"));
        QVERIFY(ico.open(QFile::ReadOnly));
        const QByteArray file = ico.readAll();
        QCOMPARE(word(file, 4), quint16(1));
        // The icon file has a 6-byte header, then an entry with the image's size at +8 and its
        // offset at +12. The resource's group entry has an icon number in place of that offset.
        const QByteArray image = file.mid(int(dword(file, 6 + 12)), int(dword(file, 6 + 8)));
        QCOMPARE(icon->data, image);
        QCOMPARE(dword(image, 0), quint32(40)); // an uncompressed bitmap (with its mask)
        QCOMPARE(dword(image, 4), quint32(256));
        // The bitmap header counts the colour rows and the mask rows together, so 219 becomes 438.
        QCOMPARE(dword(image, 8), quint32(2 * 219));
        QCOMPARE(word(image, 14), quint16(32));
        QCOMPARE(dword(image, 16), quint32(0));
    }

    void versionBlock()
    {
        const Resource *version = find(16); // RT_VERSION
        QVERIFY(version);
        QCOMPARE(version->language, quint16(0x0409));
        const VersionNode root = readVersionNode(version->data, 0);
        QCOMPARE(root.key, QString("VS_VERSION_INFO"));
        const QByteArray &fixed = root.value;
        QCOMPARE(dword(fixed, 0), quint32(0xFEEF04BD));
        for (int field : {8, 12, 16, 20}) // file and product versions 0.0.0.0
            QCOMPARE(dword(fixed, field), quint32(0));
        QCOMPARE(dword(fixed, 32), quint32(0x4)); // 32-bit Windows
        QCOMPARE(dword(fixed, 36), quint32(0x1)); // application

        QMap<QString, QString> strings;
        QByteArray translation;
        for (const VersionNode &block : root.children) {
            if (block.key == "StringFileInfo") {
                QCOMPARE(block.children.size(), 1);
                // The key joins language 0409 and code page 04b0, which is 1200, the same pair the
                // translation value holds below.
                QCOMPARE(block.children.first().key.toLower(), QString("040904b0"));
                for (const VersionNode &s : block.children.first().children)
                    strings.insert(s.key, text(s.value));
            } else if (block.key == "VarFileInfo") {
                translation = block.children.first().value;
            }
        }
        const QMap<QString, QString> expected{
            {"CompanyName", ""},
            {"FileDescription", ""},
            {"FileVersion", "0.0.0.0"},
            {"LegalCopyright", ""},
            {"OriginalFilename", "RQ4076_CONTROL.exe"},
            {"ProductName", "RQ4076_CONTROL"},
            {"ProductVersion", "0.0.0.0"},
        };
        // Comparing whole maps also catches an extra string, while the order in the file does not
        // matter.
        QCOMPARE(strings, expected);
        QCOMPARE(translation.size(), 4);
        QCOMPARE(word(translation, 0), quint16(0x0409));
        QCOMPARE(word(translation, 2), quint16(1200));
    }

    // 24 is RT_MANIFEST.
    void noManifest() { QCOMPARE(find(24), nullptr); }
};

QTEST_GUILESS_MAIN(TestWinRes)
#include "tst_winres.moc"
