// Finds the window's modal warnings as they come up, records them and answers them with OK.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

struct CaughtWarning
{
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    bool busyCursor = false;
    bool hasParent = false;
    int buttons = 0;
};

class WarningCatcher : public QObject
{
    Q_OBJECT

public:
    WarningCatcher();
    QList<CaughtWarning> warnings;
    QStringList texts() const;

private:
    void look();
    QTimer timer;
};
