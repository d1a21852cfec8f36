// The command line: the option loop that fills RunSettings, the check made
// after the last option, and the informational exits.
#pragma once

#include <cstdint>

// Runs GNU getopt_long over the arguments and fills the run's settings. Returns
// when the options are exhausted, with optind at the first operand. -h, -V,
// --help, a bad -W and an unknown option end the process from inside the loop.
void parse_options(int argc, char** argv);

// Refuses -x together with a payload layout other than the normal one; under
// --count, hides everything that -qq hides.
void check_options();

// Writes the usage text to standard output and exits with status.
[[noreturn]] void print_usage(int status);

// Writes the usage text and a line for each option to standard output and
// exits with 0 (--help).
[[noreturn]] void print_help();

// Writes the version line to standard output and exits with 0.
[[noreturn]] void print_version();

// Reads a number the way atoi does (leading blanks, a sign, digits up to the
// first other character; no digits give 0), but saturates at the 32-bit limits
// instead of overflowing.
int32_t parse_number(const char* text);
