// The program's entry: the start-up steps in order, then the capture loop.
#pragma once

// Runs a whole pavex invocation. Never returns: every run ends in finish_run
// or in one of the command line's own exits.
[[noreturn]] void run_pavex(int argc, char** argv);

// Gives up root for the account "nobody" unless -R was given; ends the run
// with status -1 when the drop cannot be made and proven.
void shed_privileges();
