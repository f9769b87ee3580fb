// The compiled-in bundle: its entries, the switch pictures, and the style sheet as it shows.

#include "SimControl.h"
#include "WindowProbe.h"

#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QResource>
#include <QtEndian>
#include <QtTest>

namespace {

// A comma-separated selector list stays one string, so it is compared as a whole and counts as one
// rule.
struct Rule
{
    QString selector;
    QStringList declarations;
};

// Splits the sheet into rules in their written order, keeping repeated selectors as separate
// entries. It handles flat rules only, as neither part of the pattern may contain a brace.
QList<Rule> parseSheet(const QString &sheet)
{
    QList<Rule> rules;
    const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^{}]*)\\}"));
    auto it = rule.globalMatch(sheet);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        Rule r;
        // simplified() also folds line ends and indentation, so a selector written over several
        // lines compares equal to the one-line form.
        r.selector = m.captured(1).simplified();
        for (const QString &d : m.captured(2).split(';', Qt::SkipEmptyParts))
            if (!d.simplified().isEmpty())
                r.declarations.append(d.simplified());
        // A rule with an empty body is kept with no declarations, so it still counts towards the
        // total.
        rules.append(r);
    }
    return rules;
}

// The 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 of length, 4 of type, 13 of
// data and 4 of checksum. A file that does not open gives an empty array, which fails the caller's
// signature check.
QByteArray pngHeader(const QString &path)
{
    QFile f(path);
    f.open(QFile::ReadOnly);
    return f.read(33);
}

// Each channel is compared on its own, limits included, and alpha is ignored. With the default
// tolerance, a wanted 0x32 (50) accepts 44 to 56.
bool near(QRgb px, QRgb want, int tolerance = 6)
{
    return qAbs(qRed(px) - qRed(want)) <= tolerance && qAbs(qGreen(px) - qGreen(want)) <= tolerance &&
           qAbs(qBlue(px) - qBlue(want)) <= tolerance;
}

// Counting matches instead of probing fixed places keeps the checks independent of where the font
// and the widget style put text and indicators.
int countPixels(const QImage &image, const std::function<bool(QRgb)> &test)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += test(image.pixel(x, y)) ? 1 : 0;
    return n;
}

} // namespace

class TestResources : public QObject
{
    Q_OBJECT

private slots:
    // The simulation is configured once, before styleInEffect() creates the only window of this
    // class.
    void initTestCase() { SimControl::instance().configure(""); }

    void bundleEntries_data();
    void bundleEntries();
    void styleSheetText();
    void switchPictures();
    void styleInEffect();
};

void TestResources::bundleEntries_data()
{
    QTest::addColumn<QString>("path");
    // An invalid size marks an entry that is no picture, and its image checks are skipped.
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("pngColourType"); // 6 RGBA, 4 grey with alpha, -1 not a PNG
    QTest::addColumn<bool>("compressed");
    // The icon is both compressed and a picture, so it passes through the storage checks and the
    // image checks, but not the PNG header checks.
    QTest::newRow("icon") << ":/Icons/Icons/oxal.ico" << QSize(256, 219) << -1 << true;
    QTest::newRow("style") << ":/res/res/style.css" << QSize() << -1 << true;
    QTest::newRow("check mark") << ":/res/res/checkbox.png" << QSize(9, 9) << 6 << false;
    QTest::newRow("down arrow") << ":/res/res/down_arrow.png" << QSize(7, 5) << 4 << false;
    QTest::newRow("state 2") << ":/res/res/switch_state2.png" << QSize(180, 180) << 6 << false;
    QTest::newRow("state 1") << ":/res/res/switch_state1.png" << QSize(180, 180) << 6 << false;
    QTest::newRow("off") << ":/res/res/switch_state_off.png" << QSize(180, 180) << 6 << false;
}

// The columns decide which checks apply: compressed entries have their stored form examined, those
// with a size are decoded, and those with a colour type have their raw header read.
void TestResources::bundleEntries()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(int, pngColourType);
    QFETCH(bool, compressed);

    QResource entry(path);
    QVERIFY(entry.isValid());
    QVERIFY(entry.lastModified().isValid()); // format version 2 keeps modification times
    QCOMPARE(entry.compressionAlgorithm(),
             compressed ? QResource::ZlibCompression : QResource::NoCompression);
    // data() and size() describe the bytes as stored, so they show the compressed form, whereas
    // reading through QFile would give the content.
    if (compressed) {
        // Stored as a big-endian length of the content, then the zlib stream.
        const QByteArray stored(reinterpret_cast<const char *>(entry.data()), int(entry.size()));
        // Four bytes 00 00 01 2C would mean 300 bytes of content.
        QCOMPARE(qFromBigEndian<quint32>(stored.constData()), quint32(entry.uncompressedSize()));
        // Byte 4 is the first after the length and so opens the zlib stream. 0x78 there means
        // deflate with a 32 KiB window.
        QCOMPARE(quint8(stored.at(4)), quint8(0x78));
        QVERIFY(entry.size() < entry.uncompressedSize());
    }
    if (size.isValid()) {
        QImageReader reader(path);
        // Asked before read(), so the size comes from the reader itself and not from the decoded
        // image.
        QCOMPARE(reader.size(), size);
        const QImage image = reader.read();
        QVERIFY(!image.isNull());
        QVERIFY(image.hasAlphaChannel());
    }
    if (pngColourType >= 0) {
        const QByteArray header = pngHeader(path);
        QVERIFY(header.startsWith("\x89PNG"));
        // The IHDR data starts at byte 16 with four bytes each of width and height, which puts the
        // bit depth at 24 and the colour type at 25. The signature check above has to come first,
        // as at() needs those bytes to exist.
        QCOMPARE(int(header.at(24)), 8); // bit depth
        QCOMPARE(int(header.at(25)), pngColourType);
    }
}

void TestResources::styleSheetText()
{
    QFile file(":/res/res/style.css");
    QVERIFY(file.open(QFile::ReadOnly));
    const QByteArray bytes = file.readAll();
    // With every byte below 0x80, the Latin-1 conversion further down cannot alter a character.
    for (char c : bytes)
        QVERIFY2(uchar(c) < 0x80, "the sheet is ASCII");
    // A bare LF would raise the first count and not the second.
    QCOMPARE(bytes.count("\n"), bytes.count("\r\n")); // CR LF line ends only

    const QList<Rule> rules = parseSheet(QString::fromLatin1(bytes));
    // Repeated selectors count separately here, unlike in the map built below, where they share
    // one key.
    QCOMPARE(rules.size(), 69);

    // The window's rules keep this order among the others.
    const QStringList windowRules = {
        "QToolTip",
        "QWidget",
        "QWidget:item:hover",
        "QWidget:item:selected",
        "QMenuBar::item",
        "QMenuBar::item:selected",
        "QMenuBar::item:pressed",
        "QMenu",
        "QMenu::item",
        "QMenu::item:selected",
        "QWidget:disabled",
        "QAbstractItemView",
        "QPushButton",
        "QPushButton:checked",
        "QComboBox:hover, QPushButton:hover",
        "QPushButton:pressed",
        "QComboBox:on",
        "QComboBox QAbstractItemView",
        "QComboBox::drop-down",
        "QComboBox::down-arrow",
        "QGroupBox:focus",
        "QScrollBar:horizontal",
        "QScrollBar::handle:horizontal",
        "QScrollBar::add-line:horizontal",
        "QScrollBar::sub-line:horizontal",
        "QScrollBar::right-arrow:horizontal, QScrollBar::left-arrow:horizontal",
        "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal",
        "QScrollBar:vertical",
        "QScrollBar::handle:vertical",
        "QScrollBar::add-line:vertical",
        "QScrollBar::sub-line:vertical",
        "QScrollBar::up-arrow:vertical, QScrollBar::down-arrow:vertical",
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical",
        "QRadioButton::indicator:checked, QRadioButton::indicator:unchecked",
        "QRadioButton::indicator:checked",
        "QTreeWidget::indicator:hover, QRadioButton::indicator:hover, QCheckBox::indicator:hover",
        "QTreeWidget::indicator:disabled, QCheckBox::indicator:disabled, QRadioButton::indicator:disabled"};
    // Index of the window rule awaited next. Other rules may stand between: with A and B awaited,
    // a sheet of A, X, B moves it to 1, leaves it there at X and ends at 2.
    int next = 0;
    QMap<QString, QStringList> declarations;
    for (const Rule &r : rules) {
        // A selector counts only at its first appearance in the sheet. If that comes before its
        // turn, a later repeat does not make up for it, and the index stays behind.
        if (next < windowRules.size() && r.selector == windowRules.at(next) &&
            !declarations.contains(r.selector))
            ++next;
        // insert() replaces an earlier entry, so for a repeated selector the comparisons below see
        // the declarations of its last rule. It must follow the test above, which asks whether the
        // selector was seen before.
        declarations.insert(r.selector, r.declarations);
    }
    QCOMPARE(next, windowRules.size());

    QCOMPARE(declarations.value("QWidget"), (QStringList{"color: #FFF", "background-color: #323232"}));
    // Only the text colour differs from the enabled rule, which is what styleInEffect() relies on
    // to tell the two states apart.
    QCOMPARE(declarations.value("QWidget:disabled"),
             (QStringList{"color: #404040", "background-color: #323232"}));
    // The missing spaces after the last two colons are deliberate here: simplified() shortens runs
    // of white space but does not insert any.
    QCOMPARE(declarations.value("QMenuBar::item:pressed"),
             (QStringList{"background: #444", "border: 1px solid #000", "background-color: #005AFF",
                          "margin-bottom:-1px", "padding-bottom:1px"}));
    QCOMPARE(declarations.value("QAbstractItemView"),
             QStringList{"background-color: QLinearGradient( x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #4d4d4d, "
                         "stop: 0.1 #646464, stop: 1 #5d5d5d)"});
    QCOMPARE(declarations.value("QPushButton"),
             (QStringList{"color: #FFF", "background-color: #464646", "border-width: 1px",
                          "border-color: #1e1e1e", "border-style: solid", "padding: 3px", "font-size: 12px",
                          "padding-left: 5px", "padding-right: 5px"}));
    QCOMPARE(declarations.value("QComboBox::down-arrow"), QStringList{"image: url(:res/res/down_arrow.png)"});
    QCOMPARE(
        declarations.value("QRadioButton::indicator:checked"),
        QStringList{"background-color: qradialgradient( cx: 0.5, cy: 0.5, fx: 0.5, fy: 0.5, radius: 1.0, "
                    "stop: 0.25 #ffaa00, stop: 0.3 #323232 )"});
    // These two selectors set nothing. value() returns an empty list for an empty rule and for an
    // absent one alike.
    QCOMPARE(declarations.value("QWidget:focus"), QStringList());
    QCOMPARE(declarations.value("QRadioButton::indicator"), QStringList());
    QCOMPARE(declarations.value("QTreeWidget::indicator:checked, QCheckBox::indicator:checked"),
             QStringList{"image: url(:res/res/checkbox.png)"});
}

// Compares the three pictures with one another at chosen pixels: each blade must appear in its own
// picture alone, while the surrounding lines and the transparent ground are common to all.
void TestResources::switchPictures()
{
    const QImage off(":/res/res/switch_state_off.png");
    const QImage one(":/res/res/switch_state1.png");
    const QImage two(":/res/res/switch_state2.png");
    // The centre line of one blade in picture coordinates, with the picture that shows it. The off
    // picture owns none.
    struct Blade
    {
        QPointF from, to;
        const QImage *own;
    };
    const QList<Blade> blades = {{{90, 69}, {58, 95}, &one}, {{90, 68}, {122, 95}, &two}};
    for (const Blade &b : blades) {
        // Takes seven points from 0.2 to 0.8, away from both ends where other lines may touch. The
        // limit of 0.81 keeps rounding in the repeated addition from losing the last one.
        for (qreal t = 0.2; t <= 0.81; t += 0.1) {
            // For the first blade at t = 0.2 this gives 90 - 6.4 = 83.6 and 69 + 5.2 = 74.2, so
            // pixel 83,74 is tested.
            const QPointF c = b.from + (b.to - b.from) * t;
            const QPoint p(qFloor(c.x()), qFloor(c.y())); // the pixel whose centre lies nearest
            for (const QImage *image : {&off, &one, &two}) {
                // Edges are smoothed, so a pixel counts as drawn when it is more than about half
                // opaque.
                const bool drawn = qAlpha(image->pixel(p)) > 128;
                // One comparison covers both demands: the blade is present in its own picture and
                // absent from the other two.
                QVERIFY2(drawn == (image == b.own),
                         qPrintable(QString("blade pixel %1,%2").arg(p.x()).arg(p.y())));
            }
        }
    }
    for (const QImage *image : {&off, &one, &two}) {
        // The ground has to be fully transparent, not merely faint, so that the window's own
        // background shows through.
        for (QPoint ground :
             {QPoint(0, 0), QPoint(179, 179), QPoint(110, 60), QPoint(90, 115), QPoint(5, 90)})
            QCOMPARE(qAlpha(image->pixel(ground)), 0);
        for (QPoint line : {QPoint(24, 86), QPoint(155, 86), QPoint(90, 55), QPoint(51, 110),
                            QPoint(128, 110), QPoint(60, 93), QPoint(120, 93)})
            QVERIFY(qAlpha(image->pixel(line)) > 128);
        // The common line ends free in the off picture.
        QCOMPARE(qAlpha(off.pixel(90, 75)), 0);
    }
}

void TestResources::styleInEffect()
{
    MainWindow window;
    window.show();
    // The pictures are grabbed only after the window is exposed, when layout and style have been
    // applied.
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const QImage label = child<QLabel>(window, "labelPulseDuration")->grab().toImage();
    // The pixel lies near the corner, clear of the text, and so shows the plain background.
    QVERIFY(near(label.pixel(1, 1), qRgb(0x32, 0x32, 0x32)));
    // Smoothed glyphs have few purely white pixels, hence the wide tolerance and the low count.
    QVERIFY(countPixels(label, [](QRgb p) { return near(p, qRgb(255, 255, 255), 30); }) > 10);

    // Neither control is disabled by the test: both are expected to start that way, as no device
    // has been selected.
    for (const char *name : {"pbStart", "rbOFF"}) {
        const QImage disabled = child<QWidget>(window, name)->grab().toImage();
        // The tolerance of 2 accepts 48 to 52, which excludes the enabled button's ground of 0x46
        // (70). More than half the area must match.
        QVERIFY2(countPixels(disabled, [](QRgb p) { return near(p, qRgb(0x32, 0x32, 0x32), 2); }) >
                     disabled.width() * disabled.height() / 2,
                 name);
        // Disabled text is 0x40 (64), and 60 to 68 overlaps neither the disabled ground nor the
        // enabled one.
        QVERIFY2(countPixels(disabled, [](QRgb p) { return near(p, qRgb(0x40, 0x40, 0x40), 4); }) > 5, name);
        QCOMPARE(countPixels(disabled, [](QRgb p) { return near(p, qRgb(255, 255, 255), 40); }), 0);
    }

    auto *list = child<QListWidget>(window, "lwDevicesList");
    // The viewport is grabbed instead of the list, so the frame does not shift the rows sampled
    // below.
    const QImage ground = list->viewport()->grab().toImage();
    const int x = ground.width() / 2;
    // The three rows match the gradient's stops at 0, 0.1 and 1. For a height of 200 they are rows
    // 0, 20 and 199.
    QVERIFY(near(ground.pixel(x, 0), qRgb(0x4d, 0x4d, 0x4d), 8));
    QVERIFY(near(ground.pixel(x, ground.height() / 10), qRgb(0x64, 0x64, 0x64), 8));
    QVERIFY(near(ground.pixel(x, ground.height() - 1), qRgb(0x5d, 0x5d, 0x5d), 8));

    auto *radio = child<QRadioButton>(window, "rbPort1");
    // Enabled by hand because the sheet has a separate rule for disabled indicators, which could
    // hide the checked colour.
    radio->setEnabled(true);
    radio->setChecked(true);
    const QImage checked = radio->grab().toImage();
    QVERIFY(countPixels(checked, [](QRgb p) { return near(p, qRgb(0xff, 0xaa, 0x00), 30); }) > 0);
    // The second button is enabled as well, so that being unchecked is the only difference in
    // state that can explain the missing orange.
    child<QRadioButton>(window, "rbPort2")->setEnabled(true);
    const QImage unchecked = child<QRadioButton>(window, "rbPort2")->grab().toImage();
    QCOMPARE(countPixels(unchecked, [](QRgb p) { return near(p, qRgb(0xff, 0xaa, 0x00), 30); }), 0);
}

QTEST_MAIN(TestResources)
#include "tst_resources.moc"
