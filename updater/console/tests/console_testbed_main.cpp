// The console updater as the test bed runs it: the same program, with the
// settings a test gives it through its environment (the shipped program
// reads none) put in place before it starts, and the fake libusb linked in
// place of the real one, so that no device of the host is touched.
//
//   QV2_TESTBED_SERIAL_PORTS  the serial-port path pattern ("%u" the number)
//   QV2_TESTBED_TIME_SCALE    the factor on every wait of the engine and flow
#include <cstdlib>

#include "updater/console/console_updater.h"
#include "updater/engine/device.h"
#include "updater/engine/engine_clock.h"

int main(int argc, char** argv)
{
    using namespace Quilvex2::Firmware;
    if (const char* pattern = std::getenv("QV2_TESTBED_SERIAL_PORTS")) {
        set_serial_port_pattern(pattern);
    }
    if (const char* scale = std::getenv("QV2_TESTBED_TIME_SCALE")) {
        set_engine_time_scale(std::atof(scale));
    }
    return RunConsole(argc, argv);
}
