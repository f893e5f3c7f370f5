/*
 * Passes the arguments to run_program, which ends the process itself and never returns.
 */
#include "cli/program.hpp"

int main(int argc, char** argv) {
  tovrel::cli::run_program(argc, argv);
}
