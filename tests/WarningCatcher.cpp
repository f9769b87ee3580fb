#include "WarningCatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

WarningCatcher::WarningCatcher()
{
    connect(&timer, &QTimer::timeout, this, &WarningCatcher::look);
    timer.start(5);
}

QStringList WarningCatcher::texts() const
{
    QStringList result;
    for (const CaughtWarning &w : warnings)
        result.append(w.text);
    return result;
}

void WarningCatcher::look()
{
    int open = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        open += qobject_cast<QMessageBox *>(widget) && widget->isVisible();
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible() || box->property("caught").toBool())
            continue;
        box->setProperty("caught", true);
        CaughtWarning w;
        w.title = box->windowTitle();
        w.text = box->text();
        w.format = box->textFormat();
        w.busyCursor = QApplication::overrideCursor() != nullptr;
        w.hasParent = box->parentWidget() != nullptr;
        w.buttons = box->buttons().size();
        w.boxesOpen = open;
        warnings.append(w);
        if (whileOpen)
            whileOpen(w);
        box->done(QMessageBox::Ok);
    }
}
