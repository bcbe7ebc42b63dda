// RefitConsole3: updates one camera's firmware from the command line.
#include "updater/console/console_updater.h"

int main(int argc, char** argv)
{
    return Quilvex2::Firmware::RunConsole(argc, argv);
}
