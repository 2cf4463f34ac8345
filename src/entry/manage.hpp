// The management command line: "manage init" and "manage set-password".
#pragma once

namespace bw {

// argv[0] is the word "manage" (or the program name); the subcommand and its
// arguments follow. Returns the exit status: 0, 1 (set-password for an
// unknown user, or a failure), 2 (missing or unknown subcommand).
int run_manage(int argc, char** argv);

}  // namespace bw
