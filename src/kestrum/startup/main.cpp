/*
 * Passes the whole argument list, program path first, to start-up and returns its status.
 */
#include <string>
#include <vector>

#include "kestrum/startup/startup.h"

int main(int argc, char** argv) { return kestrum::runStartup(std::vector<std::string>(argv, argv + argc)); }
