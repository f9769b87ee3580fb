// The real program at every display scale: started once a scale with the scale set before it makes
// its application object, it reports its window through the layout probe (a Qt generic plugin), and
// every text must show whole, no widget may cover another, and the picture's caption stays in its
// frame.
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
#include <QSettings>
#endif

namespace {

struct Widget
{
    QString className;
    QRect place;
    QSize hint;
    QString text;
};

struct Report
{
    QSize window;
    QSize frame;
    qreal ratio = 0;
    int dpi = 0;
    QHash<QString, Widget> widgets;
    QRect title;
    int titleTextWidth = 0;
    QRect caption;
    QRect captionFrame;
};

QRect rectAt(const QStringList &f, int i)
{
    return QRect(f[i].toInt(), f[i + 1].toInt(), f[i + 2].toInt(), f[i + 3].toInt());
}

Report parse(const QByteArray &text)
{
    Report report;
    for (const QString &line : QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QLatin1Char(' '));
        if (f[0] == QLatin1String("window") && f.size() >= 7) {
            report.window = QSize(f[1].toInt(), f[2].toInt());
            report.ratio = f[3].toDouble();
            report.dpi = f[4].toInt();
            report.frame = QSize(f[5].toInt(), f[6].toInt());
        } else if (f[0] == QLatin1String("widget") && f.size() >= 10) {
            report.widgets.insert(f[1], Widget{f[2], rectAt(f, 3), QSize(f[7].toInt(), f[8].toInt()),
                                               f.mid(10).join(QLatin1Char(' '))});
        } else if (f[0] == QLatin1String("title") && f.size() >= 7) {
            report.title = rectAt(f, 2);
            report.titleTextWidth = f[6].toInt();
        } else if (f[0] == QLatin1String("caption") && f.size() >= 9) {
            report.caption = rectAt(f, 1);
            report.captionFrame = rectAt(f, 5);
        }
    }
    return report;
}

QString describe(const QString &name, const QRect &r)
{
    return QStringLiteral("%1 at %2,%3 %4x%5").arg(name).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The widgets that show a text of their own, and every widget that must not cover another.
const QStringList textWidgets{QStringLiteral("cbSelectOperationMode"),
                              QStringLiteral("rbOFF"),
                              QStringLiteral("rbPort1"),
                              QStringLiteral("rbPort2"),
                              QStringLiteral("labelPulseDuration"),
                              QStringLiteral("spbPulseDuration"),
                              QStringLiteral("pbStart"),
                              QStringLiteral("pbStop")};
const QStringList boxes = QStringList(textWidgets)
                          << QStringLiteral("lwDevicesList") << QStringLiteral("gvSwitchPicture")
                          << QStringLiteral("menuBar");

} // namespace

class TestScaling : public QObject
{
    Q_OBJECT

private slots:
    void everyScale_data();
    void everyScale();
#ifdef Q_OS_WIN
    // The system's display scale is put back as it was for the programs that run after this one.
    void initTestCase()
    {
        savedLogPixels = desktop().value(QStringLiteral("LogPixels"));
    }
    void cleanupTestCase()
    {
        if (savedLogPixels.isValid())
            desktop().setValue(QStringLiteral("LogPixels"), savedLogPixels);
        else
            desktop().remove(QStringLiteral("LogPixels"));
    }

private:
    static QSettings desktop()
    {
        return QSettings(QStringLiteral("HKEY_CURRENT_USER\\Control Panel\\Desktop"),
                         QSettings::NativeFormat);
    }
    QVariant savedLogPixels;
#endif
};

void TestScaling::everyScale_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<bool>("byFactor");
    QTest::addColumn<QString>("font");
#ifdef Q_OS_WIN
    // The prefix's own fonts; the scale is the system's (its font resolution).
    const QStringList fonts{QString()};
#else
    // A Windows desktop's 9-point system font, in two faces of different widths.
    const QStringList fonts{QStringLiteral("DejaVu Sans,9"), QStringLiteral("Liberation Sans,9")};
#endif
    for (const QString &font : fonts) {
        const QByteArray face = font.section(QLatin1Char(','), 0, 0).toUtf8();
        for (int percent : {100, 125, 150, 175, 200}) {
            // The system's way: a larger font resolution, from which Qt works out the scale.
            QTest::addRow("%d %% by font resolution %s", percent, face.constData())
                << percent << false << font;
#ifndef Q_OS_WIN
            // Qt's own scale factor over a 96-dpi screen.
            if (percent != 100)
                QTest::addRow("%d %% by scale factor %s", percent, face.constData())
                    << percent << true << font;
#endif
        }
    }
}

void TestScaling::everyScale()
{
    QFETCH(int, percent);
    QFETCH(bool, byFactor);
    QFETCH(QString, font);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString reportFile = dir.filePath(QStringLiteral("report.txt"));
    const QString grabFile = qEnvironmentVariable("RQ4076_SCALE_GRABS");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("RQ4076_SIM_CONFIG"));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("rq4076layoutprobe"));
    const QString plugins = QStringLiteral(RQ4076_PROBE_PLUGINS);
    const QString oldPlugins = env.value(QStringLiteral("QT_PLUGIN_PATH"));
    env.insert(QStringLiteral("QT_PLUGIN_PATH"),
               oldPlugins.isEmpty() ? plugins : plugins + QDir::listSeparator() + oldPlugins);
    env.insert(QStringLiteral("RQ4076_PROBE_REPORT"), reportFile);
    env.insert(QStringLiteral("RQ4076_PROBE_EXIT"), QStringLiteral("1"));
    if (!font.isEmpty())
        env.insert(QStringLiteral("RQ4076_PROBE_FONT"), font);
    // RQ4076_SCALE_GRABS="<folder>/%1-%2.png" keeps each window's picture (percent, first word of the row).
    if (!grabFile.isEmpty())
        env.insert(
            QStringLiteral("RQ4076_PROBE_GRAB"),
            grabFile.arg(percent).arg(QString::fromUtf8(QTest::currentDataTag()).section(' ', -2, -2)));
#ifdef Q_OS_WIN
    Q_UNUSED(byFactor)
    // The system's display scale: the font resolution every new program reads at its start.
    desktop().setValue(QStringLiteral("LogPixels"), 96 * percent / 100);
#else
    env.insert(QStringLiteral("QT_FONT_DPI"), QString::number(byFactor ? 96 : 96 * percent / 100));
    if (byFactor)
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(percent / 100.0));
#endif

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(RQ4076_PROGRAM), QStringList());
    QVERIFY(program.waitForStarted());
    QVERIFY2(program.waitForFinished(60000), "the program did not end");
    QCOMPARE(program.exitCode(), 0);
    QFile file(reportFile);
    QVERIFY2(file.open(QIODevice::ReadOnly), "the program wrote no report");
    const Report r = parse(file.readAll());

    // The scale Qt works out is the system's, exactly.
    QCOMPARE(qRound(r.ratio * 100), percent);
    const QRect window(QPoint(0, 0), r.window);

    for (const QString &name : textWidgets) {
        QVERIFY2(r.widgets.contains(name), qPrintable(name));
        const Widget &w = r.widgets[name];
        QVERIFY2(w.hint.width() <= w.place.width() && w.hint.height() <= w.place.height(),
                 qPrintable(QStringLiteral("%1 wants %2x%3 for \"%4\"")
                                .arg(describe(name, w.place))
                                .arg(w.hint.width())
                                .arg(w.hint.height())
                                .arg(w.text)));
    }
    for (const QString &name : boxes)
        QVERIFY2(window.contains(r.widgets[name].place), qPrintable(describe(name, r.widgets[name].place)));
    const QRect group = r.widgets[QStringLiteral("gbAutoMode")].place;
    QVERIFY2(window.contains(group), qPrintable(describe(QStringLiteral("gbAutoMode"), group)));
    for (const char *name : {"labelPulseDuration", "spbPulseDuration", "pbStart", "pbStop"})
        QVERIFY2(group.contains(r.widgets[QLatin1String(name)].place),
                 qPrintable(describe(QLatin1String(name), r.widgets[QLatin1String(name)].place)));

    // The group box's title: whole, inside its box, clear of the controls under it.
    QVERIFY2(r.title.width() >= r.titleTextWidth && group.contains(r.title),
             qPrintable(describe(QStringLiteral("title"), r.title)));
    QHash<QString, QRect> places{{QStringLiteral("title of gbAutoMode"), r.title}};
    for (const QString &name : boxes)
        places.insert(name, r.widgets[name].place);
    const QStringList names = places.keys();
    for (int i = 0; i < names.size(); ++i)
        for (int j = i + 1; j < names.size(); ++j)
            QVERIFY2(!places[names[i]].intersects(places[names[j]]),
                     qPrintable(describe(names[i], places[names[i]]) + QStringLiteral(" covers ") +
                                describe(names[j], places[names[j]])));

    // The caption of the open switch, within the frame it is centred in.
    QVERIFY2(!r.caption.isEmpty(), "no caption drawn");
    QVERIFY2(r.captionFrame.contains(r.caption),
             qPrintable(describe(QStringLiteral("caption"), r.caption) + QStringLiteral(" leaves ") +
                        describe(QStringLiteral("its frame"), r.captionFrame)));

    // The whole window, with its frame, on a 1366 x 768 screen.
    if (percent == 150)
        QVERIFY2(r.frame.width() * r.ratio <= 1366 && r.frame.height() * r.ratio <= 768,
                 qPrintable(
                     QStringLiteral("%1x%2 at %3").arg(r.frame.width()).arg(r.frame.height()).arg(r.ratio)));
}

QTEST_GUILESS_MAIN(TestScaling)
#include "tst_scaling.moc"
