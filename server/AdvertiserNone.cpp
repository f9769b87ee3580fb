// Built without avahi-client: nothing is advertised.
#include "Advertiser.h"

struct Advertiser::Impl
{
};

Advertiser::Advertiser(QObject *parent) : QObject(parent) {}

Advertiser::~Advertiser() = default;

void Advertiser::start(const QList<Entry> &, const Where &)
{
    emit note(QStringLiteral("not advertised: built without avahi-client"));
}

void Advertiser::stop() {}
