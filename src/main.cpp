#include "console/Console.h"
#include "server/HubrikServ.h"

int main(int argc, char** argv) {
    const int status = hubrik::HubrikServ::main(argc, argv);
    hubrik::console::flush();
    return status;
}
