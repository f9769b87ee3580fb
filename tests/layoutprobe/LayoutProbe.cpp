// Loaded into the real program as a Qt generic plugin (QT_QPA_GENERIC_PLUGINS=rq4076layoutprobe and
// QT_PLUGIN_PATH naming the folder above generic/), on Linux and on Windows alike. Once the window is
// up it writes where every named widget sits, what size it asks for, the group box's title and the
// picture's caption to the file RQ4076_PROBE_REPORT, one item a line:
//   window <width> <height> <device pixel ratio> <logical dpi> <frame width> <frame height>
//   widget <name> <class> <x> <y> <width> <height> <hint width> <hint height> <enabled> <text>
//   title <group box> <x> <y> <width> <height> <text width>
//   caption <x> <y> <width> <height> <frame x> <frame y> <frame width> <frame height>
//   row <list> <row> <x> <y>
//   click <name> <x> <y>
// Places are in the window's coordinates (device-independent pixels), but "click" and "row" give a
// widget's middle on the screen in the system's own pixels. With RQ4076_PROBE_EXIT set it first opens
// the first listed device, writes the report once (and the window's picture to RQ4076_PROBE_GRAB, if
// given) and chooses "Выход"; without, it only watches and rewrites the report as the window changes.
// RQ4076_PROBE_FONT ("family,points") gives the program the system font a Windows desktop gives it.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QGenericPlugin>
#include <QGraphicsView>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTextStream>
#include <QTimer>
#include <QWindow>

namespace {

QString rectText(const QRect &r)
{
    return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QString textOf(QWidget *w)
{
    if (auto *label = qobject_cast<QLabel *>(w))
        return label->text();
    if (auto *button = qobject_cast<QAbstractButton *>(w))
        return button->text();
    if (auto *combo = qobject_cast<QComboBox *>(w))
        return combo->currentText();
    if (auto *group = qobject_cast<QGroupBox *>(w))
        return group->title();
    return QString();
}

QRect titleRect(QGroupBox *group)
{
    QStyleOptionGroupBox option;
    option.initFrom(group);
    option.text = group->title();
    option.lineWidth = 1;
    option.midLineWidth = 0;
    option.textAlignment = Qt::Alignment(group->alignment());
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    option.features = group->isFlat() ? QStyleOptionFrame::Flat : QStyleOptionFrame::None;
    return group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
}

bool cyan(QRgb px)
{
    return qRed(px) < 100 && qGreen(px) > 150 && qBlue(px) > 150;
}

class Probe : public QObject
{
public:
    Probe()
    {
        const QStringList font = qEnvironmentVariable("RQ4076_PROBE_FONT").split(QLatin1Char(','));
        if (font.size() == 2)
            QApplication::setFont(QFont(font[0], font[1].toInt()));
        exitWhenDone = qEnvironmentVariableIsSet("RQ4076_PROBE_EXIT");
        connect(&timer, &QTimer::timeout, this, &Probe::look);
        timer.start(100);
    }

private:
    void look()
    {
        QMainWindow *window = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *main = qobject_cast<QMainWindow *>(w))
                if (main->isVisible() && main->windowHandle() && main->windowHandle()->isExposed())
                    window = main;
        if (!window)
            return;
        if (exitWhenDone) {
            // The first device open, as an operator's click on it opens it.
            auto *list = window->findChild<QListWidget *>(QStringLiteral("lwDevicesList"));
            auto *port2 = window->findChild<QWidget *>(QStringLiteral("rbPort2"));
            if (list && list->count() > 0 && list->currentRow() < 0)
                list->setCurrentRow(0);
            if (list && list->count() > 0 && !(port2 && port2->isEnabled()) && ++waited < 100)
                return;
        }
        write(window);
        if (exitWhenDone) {
            timer.stop();
            if (auto *exit = window->findChild<QAction *>(QStringLiteral("mExit")))
                exit->trigger();
        }
    }

    void write(QMainWindow *window)
    {
        const qreal ratio = window->devicePixelRatioF();
        QString report;
        QTextStream out(&report);
        out << "window " << window->width() << ' ' << window->height() << ' ' << ratio << ' '
            << window->logicalDpiY() << ' ' << window->frameGeometry().width() << ' '
            << window->frameGeometry().height() << '\n';
        const QPixmap grab = window->grab();
        const QImage picture = grab.toImage();
        for (QWidget *w : window->findChildren<QWidget *>()) {
            const QString name = w->objectName();
            if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || !w->isVisible())
                continue;
            const QRect place(w->mapTo(window, QPoint(0, 0)), w->size());
            const QSize hint = w->sizeHint();
            out << "widget " << name << ' ' << w->metaObject()->className() << ' ' << rectText(place) << ' '
                << hint.width() << ' ' << hint.height() << ' ' << int(w->isEnabled()) << ' ' << textOf(w)
                << '\n';
            const QPoint middle = w->mapToGlobal(w->rect().center()) * ratio;
            out << "click " << name << ' ' << middle.x() << ' ' << middle.y() << '\n';
            if (auto *group = qobject_cast<QGroupBox *>(w)) {
                const QRect title = titleRect(group).translated(place.topLeft());
                out << "title " << name << ' ' << rectText(title) << ' '
                    << group->fontMetrics().horizontalAdvance(group->title()) << '\n';
            }
            if (auto *list = qobject_cast<QListWidget *>(w)) {
                for (int row = 0; row < list->count(); ++row) {
                    const QRect item = list->visualItemRect(list->item(row));
                    const QPoint at = list->viewport()->mapToGlobal(item.center()) * ratio;
                    out << "row " << name << ' ' << row << ' ' << at.x() << ' ' << at.y() << '\n';
                }
            }
            if (auto *view = qobject_cast<QGraphicsView *>(w)) {
                // The caption is drawn centred in the scene's rectangle 35, 70, 112 x 80.
                QWidget *port = view->viewport();
                const QRect frame = view->mapFromScene(QRectF(35, 70, 112, 80))
                                        .boundingRect()
                                        .translated(port->mapTo(window, QPoint(0, 0)));
                const QRect area(port->mapTo(window, QPoint(0, 0)) * ratio, port->size() * ratio);
                QRect box;
                for (int y = area.top(); y <= area.bottom() && y < picture.height(); ++y)
                    for (int x = area.left(); x <= area.right() && x < picture.width(); ++x)
                        if (cyan(picture.pixel(x, y)))
                            box |= QRect(x, y, 1, 1);
                const QRect caption =
                    box.isEmpty() ? QRect()
                                  : QRect(QPoint(int(box.left() / ratio), int(box.top() / ratio)),
                                          QPoint(int(box.right() / ratio), int(box.bottom() / ratio)));
                out << "caption " << rectText(caption) << ' ' << rectText(frame) << '\n';
            }
        }
        out.flush();
        if (exitWhenDone && qEnvironmentVariableIsSet("RQ4076_PROBE_GRAB"))
            grab.save(qEnvironmentVariable("RQ4076_PROBE_GRAB"));
        if (report == lastReport)
            return;
        lastReport = report;
        QSaveFile file(qEnvironmentVariable("RQ4076_PROBE_REPORT"));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(report.toUtf8());
            file.commit();
        }
    }

    QTimer timer;
    QString lastReport;
    bool exitWhenDone = false;
    int waited = 0;
};

} // namespace

class LayoutProbePlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "layoutprobe.json")
public:
    // The application deletes what this makes at its end.
    QObject *create(const QString &, const QString &) override { return new Probe; }
};

#include "LayoutProbe.moc"
