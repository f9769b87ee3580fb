// The setup check: what the panel would find on this machine, gathered with the panel's own loader and
// VisaControl, and the report made of it.
#pragma once

#include "instrument/VisaControl.h"
#include "instrument/VisaLibrary.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>

namespace check {

struct UsbtmcNode
{
    QString path; // "/dev/usbtmc0"
    unsigned vendor = 0, product = 0;
    QString serial;
    bool accessible = false;
    QString error; // why it cannot be opened
};

struct DetachedInterface
{
    QString name; // "1-1:1.0"
    unsigned vendor = 0, product = 0;
};

struct Facts
{
    // The VISA library.
    std::vector<VisaCandidate> candidates;
    bool libraryLoaded = false;
    QString bitnessNote; // Windows: a VISA of the other bitness is what is installed
    // The resource manager and the search.
    bool managerOpened = false;
    ViStatus managerStatus = 0;
    bool searched = false;
    ViStatus searchStatus = 0;
    QList<InstrumentProbe> instruments;
    // Linux's usbtmc driver.
    bool onLinux = false;
    QList<UsbtmcNode> nodes;
    QList<DetachedInterface> detached;
    QString udevRule; // where our rule is installed, empty when it is not
};

struct Report
{
    QStringList lines; // most important first
    QString action;    // the last line: what to do
    int answering = 0; // instruments that answer "*IDN?" and that the panel lists
    int exitCode() const { return answering > 0 ? 0 : 1; }
};

// Looks at this machine; changes nothing, and sends no command other than "*IDN?".
Facts gather();
Report report(const Facts &facts);
QJsonObject toJson(const Facts &facts, const Report &report);

// The machine type of a Windows executable or DLL (0x14C 32-bit x86, 0x8664 x86-64, 0xAA64 ARM64), or
// nothing for bytes that are not one.
std::optional<std::uint16_t> peMachine(const std::string &bytes);

} // namespace check
