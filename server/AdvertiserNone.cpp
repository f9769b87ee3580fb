// Built without avahi-client: nothing is advertised.
#include "Advertiser.h"

namespace {

class NoAdvertiser : public Advertiser
{
public:
    void start(const QList<Entry> &, const Where &) override
    {
        emit note(QStringLiteral("not advertised: built without avahi-client"));
    }
    void stop() override {}
};

} // namespace

std::unique_ptr<Advertiser> Advertiser::make()
{
    return std::make_unique<NoAdvertiser>();
}
