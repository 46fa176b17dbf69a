/*
 * Passes the arguments after the program's name to `run_main`.
 */
#include "shell/startup.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  return tovanel::shell::run_main(std::vector<std::string>(argv + 1, argv + argc));
}
