// Turning the bytes an instrument sent into text.
#pragma once

#include <QString>

namespace reply {

// The most bytes one read takes.
constexpr int maxReadBytes = 100;

// The reply text of one read: the bytes the read reports (never more than maxReadBytes), cut at the
// first NUL, decoded as UTF-8. Carriage returns and line feeds stay.
QString text(const unsigned char *bytes, unsigned int count);

// An instrument's identification line: its "*IDN?" reply up to the first line feed, or all of it.
QString identificationLine(const QString &replyText);

// Whether an identification reply names the device with the given line: the reply with every line
// feed removed contains the line, case-sensitively.
bool identifies(const QString &replyText, const QString &line);

} // namespace reply
