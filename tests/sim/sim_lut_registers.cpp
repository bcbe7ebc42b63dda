/*
 * Builds a camera's look-up tables out of registers, so that a host can find, read and load them
 * through register access alone. DefineLutRegisters picks one of two layouts, publishes the place
 * of the tables as quadlet offsets and fills them with zeroed quadlets the host may write in full.
 * The table sizes are worked out from the bit fields of the same option words the host reads, so
 * the two agree.
 */
#include "tests/sim/sim_lut_registers.h"

#include "core/iidc/iidc_registers.h"

namespace Quilvex2::sim {

namespace {

constexpr uint64_t kHigh = 0xFFFF00000000;
constexpr uint32_t kBankStride = 0x10000;

// Offsets count quadlets from 0xF0000000: 0xF0F40000 becomes 0xF40000 / 4 = 0x3D0000. A lower
// address would wrap around.
uint32_t QuadletOffset(uint32_t low)
{
    return (low - 0xF0000000u) / 4;
}

void DefineTable(SimCamera& camera, uint32_t low, uint32_t quadlets)
{
    for (uint32_t i = 0; i < quadlets; ++i) {
        camera.DefineRegister(kHigh | (low + 4 * i), {0, 0xFFFFFFFF, 0, 1});
    }
}

}  // namespace

uint32_t VendorBlockQuadlets(const LutRegisterOptions& options)
{
    // Written out from the camera's side: values in whole bytes, entries
    // packed when one fits in a quadlet, else a whole number of quadlets each.
    const uint32_t channels = (options.vendorControl >> 26) & 0x7;
    const uint32_t valueBytes = (((options.vendorControl >> 16) & 0xFF) + 7) / 8;
    const uint32_t entries = options.vendorControl & 0xFFFF;
    // A channel field of 0 counts as one channel. The default word gives 3 channels of 2 bytes, so
    // 6 bytes or 2 quadlets an entry and 2048 quadlets in all; with 8-bit values the 3-byte
    // entries would pack into 768.
    const uint32_t entryBytes = (channels == 0 ? 1 : channels) * valueBytes;
    return entryBytes <= 4 ? (entries * entryBytes + 3) / 4 : entries * ((entryBytes + 3) / 4);
}

void DefineLutRegisters(SimCamera& camera, const LutRegisterOptions& options)
{
    using namespace iidc;
    const auto readOnly = [&camera](uint64_t address, uint32_t value) {
        camera.DefineRegister(address, {value, 0, 0, 1});
    };
    const uint64_t optional = camera.Command(kOptionalFunctionInquiry);
    // The other functions' bits are carried over, so a second call can switch the layout without
    // losing them.
    const uint32_t others = camera.Peek(optional) & ~kLutBlockPresent;
    if (options.layout == LutLayout::Vendor) {
        readOnly(optional, others);
        // Only the applied bit is the host's, and only with channels to choose.
        const uint32_t writable = (options.vendorControl & (0x7u << 26)) != 0 ? 1u << 25 : 0;
        camera.DefineRegister(camera.Command(kLutVendorControl),
                              {options.vendorControl, writable, 0, 1});
        readOnly(camera.Command(kLutVendorLocation), QuadletOffset(options.vendorBlockAddress));
        DefineTable(camera, options.vendorBlockAddress, VendorBlockQuadlets(options));
        return;
    }
    readOnly(optional, others | kLutBlockPresent);
    readOnly(camera.Command(kLutBlockOffset), QuadletOffset(options.iidcBlockAddress));
    const uint64_t block = kHigh | options.iidcBlockAddress;
    readOnly(block + kLutControlInquiry, options.iidcInquiry);
    readOnly(block + kLutBankStatus, options.iidcBankStatus);
    camera.DefineRegister(block + kLutControl, {options.iidcControl, 0x0400000F, 0, 1});
    const uint32_t banks = options.iidcInquiry & 0x1F;
    const uint32_t channels = (options.iidcInquiry >> 8) & 0x1F;
    // The default inquiry gives 2 channels of 1 << 10 entries, 0x2000 bytes a bank. Above
    // kBankStride bytes a table would reach into the next bank's.
    const uint32_t entries = 1u << ((options.iidcInquiry >> 19) & 0x1F);
    for (uint32_t bank = 0; bank < banks; ++bank) {
        const uint32_t table = options.iidcTableAddress + kBankStride * bank;
        readOnly(block + kLutBankOffset0 + 4 * bank, QuadletOffset(table));
        DefineTable(camera, table, channels * entries);
    }
}

}  // namespace Quilvex2::sim
