/*
 * Passes the process arguments on and returns the result as exit status.
 */
#include "server/HubrikServ.h"

int main(int argc, char** argv) { return hubrik::HubrikServ::main(argc, argv); }
