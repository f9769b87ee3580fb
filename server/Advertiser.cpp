#include "Advertiser.h"

#include <QNetworkInterface>

Advertiser::Where Advertiser::where(const QList<QHostAddress> &listen)
{
    const QList<QHostAddress> addresses =
        listen.isEmpty() ? QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost)} : listen;
    Where w;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    bool onlyLoopback = true;
    for (const QHostAddress &a : addresses) {
        if (a == QHostAddress(QHostAddress::AnyIPv4) || a == QHostAddress(QHostAddress::AnyIPv6)) {
            w.everywhere = true;
            w.interfaces.clear();
            return w;
        }
        for (const QNetworkInterface &i : all) {
            const bool loopback = i.flags().testFlag(QNetworkInterface::IsLoopBack);
            bool holds = a.isLoopback() && loopback;
            for (const QNetworkAddressEntry &e : i.addressEntries())
                holds = holds || e.ip().isEqual(a, QHostAddress::TolerantConversion);
            if (holds && !w.interfaces.contains(i.index())) {
                w.interfaces << i.index();
                onlyLoopback = onlyLoopback && loopback;
            }
        }
    }
    w.loopbackOnly = !w.interfaces.isEmpty() && onlyLoopback;
    return w;
}

bool Advertiser::placed(const Where &where)
{
    if (!where.everywhere && where.interfaces.isEmpty()) {
        emit note(QStringLiteral("not advertised: no interface holds the addresses listened on"));
        return false;
    }
    if (where.loopbackOnly)
        emit note(
            QStringLiteral("advertised on the loopback interface only, as the server listens only there"));
    return true;
}
