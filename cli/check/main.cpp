// rq4076-check: why the panel lists no switch. Prints what the panel's VISA loader and VisaControl find
// on this machine, and one line that says what to do.
//   rq4076-check           the report
//   rq4076-check --json    the same, for scripts
// Exit status 0 when at least one switch answers, 1 otherwise, 2 for a wrong argument.

#include "SetupCheck.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else {
            std::fprintf(stderr, "usage: rq4076-check [--json]\n");
            return 2;
        }
    }
    const check::Facts facts = check::gather();
    const check::Report report = check::report(facts);
    if (json) {
        std::fputs(QJsonDocument(check::toJson(facts, report)).toJson(QJsonDocument::Indented).constData(), stdout);
    } else {
        for (const QString &line : report.lines)
            std::printf("%s\n", line.toUtf8().constData());
        std::printf("What to do: %s\n", report.action.toUtf8().constData());
    }
    return report.exitCode();
}
