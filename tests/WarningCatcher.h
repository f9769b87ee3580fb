// Finds the window's modal warnings as they come up, records them and answers them with OK.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

struct CaughtWarning
{
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    bool busyCursor = false;
    bool hasParent = false;
    int buttons = 0;
    int boxesOpen = 0; // message boxes up at that moment, this one included
};

class WarningCatcher : public QObject
{
    Q_OBJECT

public:
    WarningCatcher();
    QList<CaughtWarning> warnings;
    QStringList texts() const;
    // Runs while a caught box is still open, before it is answered.
    std::function<void(const CaughtWarning &)> whileOpen;

private:
    void look();
    QTimer timer;
};
