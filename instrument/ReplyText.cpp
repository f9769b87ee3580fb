#include "ReplyText.h"

#include <cstring>

namespace reply {

QString text(const unsigned char *bytes, unsigned int count)
{
    const unsigned int n = count < unsigned(maxReadBytes) ? count : unsigned(maxReadBytes);
    const void *nul = std::memchr(bytes, '\0', n);
    const int length = nul ? int(static_cast<const unsigned char *>(nul) - bytes) : int(n);
    return QString::fromUtf8(reinterpret_cast<const char *>(bytes), length);
}

QString identificationLine(const QString &replyText)
{
    const int lf = replyText.indexOf(QLatin1Char('\n'));
    return lf < 0 ? replyText : replyText.left(lf);
}

bool identifies(const QString &replyText, const QString &line)
{
    QString joined = replyText;
    joined.remove(QLatin1Char('\n'));
    return joined.contains(line, Qt::CaseSensitive);
}

} // namespace reply
