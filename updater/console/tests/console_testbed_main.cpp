// The console updater as the test bed runs it: the same program, with the
// settings a test gives it through its environment (the shipped program
// reads none) put in place before it starts, and the fake libusb linked in
// place of the real one, so that no device of the host is touched.
//
//   QV2_TESTBED_SERIAL_PORTS  the serial-port path pattern ("%u" the number)
//   QV2_TESTBED_TIME_SCALE    the factor on every wait of the engine and flow
//   QV2_TESTBED_USB_CAMERA    serial number of a simulated USB camera with a
//                             boot monitor, plugged into the fake bus
//   QV2_TESTBED_USB_FLASH     the file its flash starts with (from address 0);
//                             at the end the flash is written to the same
//                             name with ".after", and the firmware version
//                             the camera reports, in hexadecimal, to ".version",
//                             and its boot monitor's state to ".monitor": "armed"
//                             or "idle", then the entry points written to its
//                             jump word, in order
//   QV2_TESTBED_USB_MONITOR_BASE  where that camera's boot monitor answers, in
//                             hexadecimal (the usual base when unset)
//   QV2_TESTBED_USB_UNPLUG_AT_ARM  set: the camera is unplugged once its boot
//                             monitor is armed
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config/settings.h"
#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/sim_identity_registers.h"
#include "tests/sim/usb/fake_libusb.h"
#include "tests/sim/usb/sim_vendor_usb_camera.h"
#include "updater/console/console_updater.h"
#include "updater/console/tests/child_process.h"
#include "updater/engine/device.h"
#include "updater/engine/engine_clock.h"

namespace {

using namespace Quilvex2;

// A USB camera with a boot monitor on the fake bus for the program's run.
class UsbCamera {
public:
    UsbCamera(uint32_t serial, std::string flash, uint32_t monitorBase, bool unplugAtArm)
        : flash_(std::move(flash))
    {
        sim::CameraIdentity identity;
        identity.serialNumber = serial;
        model_ = std::make_shared<sim::SimCamera>(identity);
        sim::SimBootMonitorOptions options;
        options.restartMs = 20;
        options.erasePolls = 1;
        options.firmwareAddress = 0x100000;
        options.base = monitorBase;
        monitor_ = std::make_unique<sim::SimBootMonitor>(*model_, options);
        monitor_->AnswerJump(true);
        start_ = Firmware::test_support::ReadWholeFile(flash_);
        if (!start_.empty()) {
            monitor_->PokeMemory(0, start_);
        }
        sim::FakeUsbBus::Instance().Add(1, 2, std::make_shared<sim::SimVendorUsbCamera>(model_));
        if (unplugAtArm) {
            // On a thread of its own: the write that arms the monitor is
            // still being answered.
            model_->OnWrite(
                uint64_t{Firmware::kRegisterSpaceHigh} << 32 | monitorBase, [this](uint32_t value) {
                    if (value == Settings::kMonitorArmValue && !unplugging_.exchange(true)) {
                        unplugger_ = std::thread([] { sim::FakeUsbBus::Instance().Remove(1, 2); });
                    }
                });
        }
    }
    ~UsbCamera()
    {
        if (unplugger_.joinable()) {
            unplugger_.join();
        }
    }

    void Report()
    {
        const std::vector<uint8_t> after =
            monitor_->PeekMemory(0, static_cast<uint32_t>(start_.size()));
        if (FILE* file = std::fopen((flash_ + ".after").c_str(), "wb")) {
            std::fwrite(after.data(), 1, after.size(), file);
            std::fclose(file);
        }
        uint32_t version = 0;
        model_->ReadQuadlet(model_->Command(sim::identity::kFirmwareVersion), &version);
        if (FILE* file = std::fopen((flash_ + ".version").c_str(), "w")) {
            std::fprintf(file, "%x\n", version);
            std::fclose(file);
        }
        if (FILE* file = std::fopen((flash_ + ".monitor").c_str(), "w")) {
            std::fputs(monitor_->Armed() ? "armed" : "idle", file);
            for (uint32_t entry : monitor_->Jumps()) {
                std::fprintf(file, " %x", entry);
            }
            std::fputs("\n", file);
            std::fclose(file);
        }
    }

private:
    std::string flash_;
    std::vector<uint8_t> start_;
    std::shared_ptr<sim::SimCamera> model_;
    std::unique_ptr<sim::SimBootMonitor> monitor_;
    std::atomic<bool> unplugging_{false};
    std::thread unplugger_;
};

}  // namespace

int main(int argc, char** argv)
{
    using namespace Quilvex2::Firmware;
    if (const char* pattern = std::getenv("QV2_TESTBED_SERIAL_PORTS")) {
        set_serial_port_pattern(pattern);
    }
    if (const char* scale = std::getenv("QV2_TESTBED_TIME_SCALE")) {
        set_engine_time_scale(std::atof(scale));
    }
    std::unique_ptr<UsbCamera> usb;
    if (const char* serial = std::getenv("QV2_TESTBED_USB_CAMERA")) {
        const char* flash = std::getenv("QV2_TESTBED_USB_FLASH");
        const char* base = std::getenv("QV2_TESTBED_USB_MONITOR_BASE");
        usb = std::make_unique<UsbCamera>(
            static_cast<uint32_t>(std::strtoul(serial, nullptr, 10)), flash != nullptr ? flash : "",
            base != nullptr ? static_cast<uint32_t>(std::strtoul(base, nullptr, 16))
                            : Firmware::kMonitorBase,
            std::getenv("QV2_TESTBED_USB_UNPLUG_AT_ARM") != nullptr);
    }
    const int result = RunConsole(argc, argv);
    if (usb) {
        usb->Report();
    }
    return result;
}
