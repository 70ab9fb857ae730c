// filewatch [options] [DIR...]: watch directory trees, marked files and mounts; one line per event.
#include <cstdio>
#include <string>

#include "agent/cli/Command.h"
#include "agent/cli/Options.h"

int main(int argc, char** argv)
{
    cli::Options opts;
    std::string strError;
    if (!cli::ParseOptions(argc, argv, opts, strError)) {
        fprintf(stderr, "filewatch: %s (see filewatch --help)\n", strError.c_str());
        return 2;
    }
    if (opts.bHelp) {
        fputs(cli::UsageText(), stdout);
        return 0;
    }
    cli::Command command(opts);
    return command.Run();
}
