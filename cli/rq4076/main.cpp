// rq4076: the switch from the command line, through the panel's own VISA loader and VisaControl.
//   rq4076 [--device <selector>] [--json] [--timeout <ms>] list | state | set OFF|RF1|RF2 | pulse <ms> | stop
//   rq4076 [--device <selector>]... [--listen <address>]... [--allow <cidr>]... [--read-only <cidr>]... serve
// Results go to stdout, messages to stderr. Exit status 0 done, 1 the switch or VISA failed, 2 wrong usage
// or no such switch.

#include "Command.h"
#include "Serve.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    // Qt's own event loop rather than GLib's, which writes a wake-up to itself whenever a socket's write
    // notifier goes on or off: twice for every reply `serve` sends. Nothing here needs GLib's.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    const cli::Parsed parsed =
        cli::parseArguments(QCoreApplication::arguments(), QStringLiteral(RQ4076_VERSION));
    if (!parsed.request) {
        std::fputs(parsed.text.toUtf8().constData(), parsed.exitCode == cli::Done ? stdout : stderr);
        return parsed.exitCode;
    }
    if (parsed.request->action == cli::Request::Serve) {
#ifdef RQ4076_HAVE_SERVER
        return cli::serve(*parsed.request);
#else
        std::fputs("rq4076: this build has no serve (it was built without Qt Network)\n", stderr);
        return cli::SwitchFailed;
#endif
    }
    QByteArray out, err;
    int exitCode = cli::Usage;
    {
        // Bad arguments never get here: nothing is loaded or sent for them.
        VisaControl control;
        exitCode = cli::run(*parsed.request, control, out, err);
    }
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fwrite(err.constData(), 1, size_t(err.size()), stderr);
    return exitCode;
}
