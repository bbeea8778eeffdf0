/*
 * Runs the command line with the arguments after the program name and returns its exit status.
 */
#include <string>
#include <vector>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orvel::cli::Run(arguments, "0.1.2");
}
