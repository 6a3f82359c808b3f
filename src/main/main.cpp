/*
 * Prepares the process, then passes all arguments, as strings, to run_entry.
 */
#include <string>
#include <vector>

#include "main/entry.hpp"

int main(int argc, char** argv) {
  quenlox::prepare_process();
  std::vector<std::string> args(argv, argv + argc);
  return quenlox::run_entry(args);
}
