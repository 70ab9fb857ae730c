// filewatch [options] [DIR...]: watch directory trees, marked files and mounts; one line per event.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent/cli/Command.h"
#include "agent/cli/Options.h"
#include "agent/cli/Output.h"

int main(int argc, char** argv)
{
    // Before anything opens a descriptor: a closed stdout would otherwise be taken by the next
    // one opened (the signalfd), and the lines would go there.
    cli::OpenClosedStandardDescriptors();
    cli::Options opts;
    std::string strError;
    if (!cli::ParseOptions(argc, argv, opts, strError)) {
        fprintf(stderr, "filewatch: %s (see filewatch --help)\n", strError.c_str());
        return 2;
    }
    if (opts.bHelp) {
        fputs(cli::UsageText().c_str(), stdout);
        return 0;
    }
    if (opts.bVersion) {
        puts("filewatch " FILEWATCH_VERSION);
        return 0;
    }
    if (!opts.strOutput.empty() && !cli::RedirectStdout(opts.strOutput, strError)) {
        fprintf(stderr, "filewatch: %s\n", strError.c_str());
        return 1;
    }
    cli::Command command(opts);
    return command.Run();
}
