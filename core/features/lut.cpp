/*
 * Gives one set of calls over two register layouts of a camera's look-up table. Every public
 * operation starts with QueryLut, directly or through CheckSupported; it finds the layout, reads
 * its inquiry register and hands kind, offset and raw value on in a Found. Channel transfers then
 * pass CheckChannelRequest and part ways: an IIDC channel is one run of quadlets moved straight to
 * or from the caller's array, while a vendor channel is picked out of an interleaved block that a
 * write reads, patches and sends back whole. Only the layout kind is remembered between calls,
 * tied to the connection it was found on.
 */
#include "core/features/lut.h"

#include <new>

#include "core/error/internal_error.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "Lut";

// Marks a table as present in the inquiry register of either layout. ReadBankAccess also shifts it
// right to reach the flag of a given bank.
constexpr uint32_t kPresentBit = 1u << 31;
// The applied bit sits one place apart in the two layouts, so it must be chosen by kind: bit 26 of
// the vendor register is the lowest bit of its channel count.
constexpr uint32_t kVendorAppliedBit = 1u << 25;
constexpr uint32_t kIidcAppliedBit = 1u << 26;
constexpr uint32_t kActiveBankMask = 0xF;
constexpr uint32_t kStatusBanks = 16;  // the bank status register covers banks 0 to 15
constexpr uint32_t kMaxOutputBits = 32;

// The mask is applied after the shift, so it gives the field's width counted from bit 0: Field(x,
// 26, 0x7) is bits 26 to 28.
constexpr uint32_t Field(uint32_t value, unsigned low, uint32_t mask)
{
    return (value >> low) & mask;
}

/// The bus address (low half) of a quadlet offset from the register space base.
constexpr uint32_t SpaceAddress(uint32_t quadlets)
{
    return iidc::kRegisterSpaceBase + 4 * quadlets;
}

// Rounds up to whole bytes: 8 bits take 1 byte, 10 bits take (10 + 7) / 8 = 2.
constexpr uint32_t BytesPerValue(uint32_t outputBits)
{
    return (outputBits + 7) / 8;
}

// The vendor data block: channels interleaved entry by entry, each value in
// whole bytes, most significant first.
struct VendorLayout {
    // Members are initialised in the order declared here, and each later one is computed from
    // those before it, so the order must stay.
    uint32_t valueBytes;
    uint32_t entryBytes;
    uint32_t entryQuadlets;
    uint32_t blockQuadlets;

    // Entries that fit in one quadlet are packed without gaps; larger ones are each padded to
    // whole quadlets. Three 8-bit channels make 3-byte entries, so 256 of them take 768 bytes or
    // 192 quadlets. Three 10-bit channels make 6-byte entries padded to 2 quadlets, so 512 of them
    // take 1024.
    explicit VendorLayout(const LUTData& data)
        : valueBytes(BytesPerValue(data.outputBitDepth)), entryBytes(data.numChannels * valueBytes),
          entryQuadlets((entryBytes + 3) / 4),
          blockQuadlets(entryQuadlets == 1 ? (data.numEntries * entryBytes + 3) / 4
                                           : data.numEntries * entryQuadlets)
    {}

    /// Where channel `channel` of entry `entry` starts, in bytes.
    uint32_t ByteOf(uint32_t entry, uint32_t channel) const
    {
        // With packed 3-byte entries, entry 5, channel 1 starts at 5 * 3 + 1 = 16. With 6-byte
        // entries padded to 8, and 2-byte values, it starts at 4 * 2 * 5 + 2 = 42.
        const uint32_t start = entryQuadlets == 1 ? entry * entryBytes : 4 * entryQuadlets * entry;
        return start + channel * valueBytes;
    }
};

// Byte 0 is the top byte of quadlet 0, whatever the host's own byte order; index 5 is quadlet 1
// shifted right by 16. The index is not checked, so it must come from a layout the block was sized
// for.
uint8_t GetByte(const std::vector<uint32_t>& block, uint32_t index)
{
    return static_cast<uint8_t>(block[index / 4] >> (24 - 8 * (index % 4)));
}

// Clears the old byte before setting the new one and leaves the other three bytes of the quadlet
// alone, which may belong to other channels.
void PutByte(std::vector<uint32_t>& block, uint32_t index, uint8_t byte)
{
    const unsigned shift = 24 - 8 * (index % 4);
    block[index / 4] = (block[index / 4] & ~(0xFFu << shift)) | (uint32_t{byte} << shift);
}

// A layout whose values take no bytes, or more than a quadlet, has no
// sensible place in the block or in the caller's 32-bit entries.
bool UsableLayout(const LUTData& data)
{
    // With 1 to 32 bits a value takes 1 to 4 bytes, which keeps every shift in the vendor
    // transfers within 0 to 31.
    return data.outputBitDepth > 0 && data.outputBitDepth <= kMaxOutputBits && data.numChannels > 0;
}

}  // namespace

// Answers from the remembered kind while the connection is the same, otherwise asks the camera.
// Only Vendor and Iidc are ever stored; None is returned but not remembered.
Lut::Kind Lut::GetLutKind()
{
    // Taken before any register is read: if the camera is exchanged during the inquiry, the result
    // is stored under the old count and the next call asks again.
    const uint64_t connection = GetConnectionCount();
    {
        LockGuard lock(kindMutex_);
        if (kind_ != Kind::Unknown && kindConnection_ == connection) {
            return kind_;
        }
    }
    uint32_t optional = 0;
    if (ReadRegister(iidc::kOptionalFunctionInquiry, &optional) != ErrorType::Ok) {
        return Kind::None;  // not kept: the next call asks again
    }
    Kind kind = Kind::Iidc;
    if ((optional & iidc::kLutBlockPresent) == 0) {
        // A camera without the vendor register has no table at all.
        uint32_t control = 0;
        if (ReadRegister(iidc::kLutVendorControl, &control) != ErrorType::Ok) {
            return Kind::None;
        }
        kind = Kind::Vendor;
    }
    // The lock was released for the bus reads, so two calls may both arrive here. Kind and count
    // are stored together, so a reader never pairs one call's kind with another's count.
    LockGuard lock(kindMutex_);
    kind_ = kind;
    kindConnection_ = connection;
    return kind;
}

// A result of 0 stands both for a kind without a table and for a failed read of the block's
// location, so QueryLut reports either as an unsupported table.
uint32_t Lut::GetLutRegisterOffset(Kind kind)
{
    if (kind == Kind::Vendor) {
        return iidc::kLutVendorControl;
    }
    if (kind != Kind::Iidc) {
        return 0;
    }
    // The register gives the block's place in quadlets from the register space base. The result is
    // turned into an offset from the command base; if the block lies below that base, the unsigned
    // difference wraps and comes right again when the base is added.
    uint32_t quadlets = 0;
    if (ReadRegister(iidc::kLutBlockOffset, &quadlets) != ErrorType::Ok) {
        return 0;
    }
    // As an offset from the command base, so that ReadRegister reaches the block.
    return SpaceAddress(quadlets) - GetRegisterBase();
}

Error Lut::GetLUTInfo(LUTData* data)
{
    Found found{};
    return QueryLut(data, &found);
}

// A missing table is not an error: the result is Ok with `supported` false and the fields cleared,
// so callers must test `supported` too. `found` is filled once the inquiry register has been read,
// even if the present bit is then clear.
Error Lut::QueryLut(LUTData* data, Found* found)
{
    if (data == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The LUTData pointer was NULL.");
    }
    // Used at the start and again on failed reads, so that an error never leaves a half-filled
    // description behind.
    const auto reset = [data] {
        data->supported = false;
        data->enabled = false;
        data->numBanks = 0;
        data->numChannels = 0;
        data->inputBitDepth = 0;
        data->outputBitDepth = 0;
        data->numEntries = 0;
    };
    reset();
    *found = Found{};
    const Kind kind = GetLutKind();
    const uint32_t offset = GetLutRegisterOffset(kind);
    if (offset == 0) {
        return InternalError(ErrorType::Ok);
    }
    uint32_t inquiry = 0;
    Error read = ReadRegister(offset, &inquiry);
    if (read != ErrorType::Ok) {
        reset();
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Unable to read the LUT register.");
    }
    *found = Found{kind, offset, inquiry};
    data->supported = (inquiry & kPresentBit) != 0;
    if (!data->supported) {
        return InternalError(ErrorType::Ok);
    }
    // The vendor register holds everything in one quadlet. 0x8E0A0200, for example, reads as
    // present, 3 channels, applied, 10-bit values and 512 entries.
    if (kind == Kind::Vendor) {
        // No channel count: one channel whose table is always applied.
        const uint32_t channels = Field(inquiry, 26, 0x7);
        data->numChannels = channels == 0 ? 1 : channels;
        // EnableLUT relies on this: with a channel count of 0 the table counts as applied whatever
        // bit 25 says.
        data->enabled = channels == 0 || (inquiry & kVendorAppliedBit) != 0;
        data->numBanks = 1;
        // The register gives the number of entries directly and no input depth, so the depth is
        // reported as 0 and must not be used to derive a size.
        data->inputBitDepth = 0;
        data->outputBitDepth = Field(inquiry, 16, 0xFF);
        data->numEntries = Field(inquiry, 0, 0xFFFF);
        return InternalError(ErrorType::Ok);
    }
    // In this layout the applied bit is not in the inquiry register, so a second read is needed.
    uint32_t control = 0;
    read = ReadRegister(offset + iidc::kLutControl, &control);
    if (read != ErrorType::Ok) {
        // `supported` is already true at this point and has to be taken back.
        reset();
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Unable to read the IIDC LUT_Ctrl register.");
    }
    data->enabled = (control & kIidcAppliedBit) != 0;
    data->numBanks = Field(inquiry, 0, 0x1F);
    data->numChannels = Field(inquiry, 8, 0x1F);
    data->outputBitDepth = Field(inquiry, 14, 0x1F);
    data->inputBitDepth = Field(inquiry, 19, 0x1F);
    // One entry per possible input value: 9 bits give 512. The five-bit field stops at 31, so the
    // shift stays defined.
    data->numEntries = 1u << data->inputBitDepth;
    return InternalError(ErrorType::Ok);
}

// Turns QueryLut's Ok without a table into NotSupported, and a failed query into Failed with the
// caller's own message. After Ok, `found` names a vendor or IIDC table and its offset is not 0.
Error Lut::CheckSupported(LUTData* data, const char* queryFailure, Found* found)
{
    const Error info = QueryLut(data, found);
    if (info != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, info, "%s", queryFailure);
    }
    if (!data->supported) {
        return QV2_ERROR(ErrorType::NotSupported, "LUT is not supported by this camera.");
    }
    return InternalError(ErrorType::Ok);
}

Error Lut::GetLUTBankInfo(uint32_t bank, bool* readable, bool* writable)
{
    if (readable == nullptr || writable == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    *readable = false;
    *writable = false;
    LUTData data{};
    Found found{};
    const Error result = CheckSupported(&data, "Unable to query LUT support.", &found);
    if (result != ErrorType::Ok) {
        return result;
    }
    return ReadBankAccess(found, bank, readable, writable);
}

// Writes the flags only where it has an answer, so both callers set them to false beforehand.
Error Lut::ReadBankAccess(const Found& found, uint32_t bank, bool* readable, bool* writable)
{
    if (found.kind == Kind::Vendor) {
        *readable = bank == 0;
        *writable = bank == 0;
        return InternalError(ErrorType::Ok);
    }
    // Flags keep the caller's false here. The limit also keeps the shift below valid, since 16 +
    // 16 would move a 32-bit value by its full width.
    if (bank >= kStatusBanks) {
        return InternalError(ErrorType::Ok);
    }
    // The upper half holds the readable flags and the lower half the writable ones, bank 0 topmost
    // in each: bank 3 is bit 28 for reading and bit 12 for writing.
    uint32_t status = 0;
    const Error result = ReadRegister(found.offset + iidc::kLutBankStatus, &status);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                               "Unable to read the LUT bank status register.");
    }
    *readable = (status & (kPresentBit >> bank)) != 0;
    *writable = (status & (kPresentBit >> (16 + bank))) != 0;
    return InternalError(ErrorType::Ok);
}

// `*bank` is written only on success. The vendor layout has a single bank, so its answer is 0
// without a further read.
Error Lut::GetActiveLUTBank(uint32_t* bank)
{
    if (bank == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    LUTData data{};
    Found found{};
    Error result = CheckSupported(&data, "Unable to query LUT support.", &found);
    if (result != ErrorType::Ok) {
        return result;
    }
    if (found.kind != Kind::Iidc) {
        *bank = 0;
        return InternalError(ErrorType::Ok);
    }
    // The support query has read LUT_Ctrl_Inq (the block's first register)
    // and found the table present.
    uint32_t control = 0;
    result = ReadRegister(found.offset + iidc::kLutControl, &control);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                               "Unable to read the LUT_Ctrl register.");
    }
    *bank = control & kActiveBankMask;
    return InternalError(ErrorType::Ok);
}

Error Lut::SetActiveLUTBank(uint32_t bank)
{
    LUTData data{};
    Found found{};
    Error result = CheckSupported(&data, "Unable to query LUT support.", &found);
    if (result != ErrorType::Ok) {
        return result;
    }
    // With a single bank there is nothing to select, so no register is written.
    if (found.kind != Kind::Iidc) {
        return InternalError(ErrorType::Ok);
    }
    // The bank field has four bits: a larger number would select another bank.
    if (bank >= data.numBanks || bank > kActiveBankMask) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The given bank is not valid for the LUT.");
    }
    // The control register also carries the applied bit, so it is read first and only the low four
    // bits are replaced.
    const uint32_t offset = found.offset;
    uint32_t control = 0;
    result = ReadRegister(offset + iidc::kLutControl, &control);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                               "Unable to read the LUT_Ctrl register.");
    }
    result = WriteRegister(offset + iidc::kLutControl, (control & ~kActiveBankMask) | bank);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Unable to write the LUT_Ctrl register.");
    }
    return InternalError(ErrorType::Ok);
}

Error Lut::EnableLUT(bool on)
{
    LUTData data{};
    Found found{};
    Error result = CheckSupported(&data, "Unable to verify that LUT is supported.", &found);
    if (result != ErrorType::Ok) {
        return result;
    }
    const Kind kind = found.kind;
    const uint32_t offset = found.offset;
    // A channel count of 0 means the table is always applied. Switching it off is refused here;
    // switching it on ends at the next test, because QueryLut reported it enabled.
    if (kind == Kind::Vendor && Field(found.inquiry, 26, 0x7) == 0 && !on) {
        return QV2_ERROR(ErrorType::Failed, "LUT cannot be disabled on this camera.");
    }
    // Already in the wanted state: no register is written.
    if (on == data.enabled) {
        return InternalError(ErrorType::Ok);
    }
    // The vendor layout keeps state and control in the register the inquiry came from; the IIDC
    // block has a control register of its own.
    const uint32_t controlOffset = kind == Kind::Vendor ? offset : offset + iidc::kLutControl;
    const uint32_t appliedBit = kind == Kind::Vendor ? kVendorAppliedBit : kIidcAppliedBit;
    uint32_t control = 0;
    result = ReadRegister(controlOffset, &control);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                               "Unable to get the current state of the LUT register.");
    }
    // Changes the applied bit alone, since the same register holds the channel count in one layout
    // and the active bank in the other.
    result = WriteRegister(controlOffset, on ? control | appliedBit : control & ~appliedBit);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Unable to set the LUT register.");
    }
    return InternalError(ErrorType::Ok);
}

// Runs from cheap to costly: the null test needs no bus access, then the table and the bank's
// access flags are read, and the remaining tests use what those reads returned. On Ok, `data` and
// `found` are ready for the transfer.
Error Lut::CheckChannelRequest(bool write, uint32_t bank, uint32_t channel, uint32_t size,
                               const uint32_t* entries, LUTData* data, Found* found)
{
    if (entries == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         write ? "The given array was NULL." : "The given array pointer was NULL.");
    }
    Error result = CheckSupported(data, "Unable to query LUT support.", found);
    if (result != ErrorType::Ok) {
        return result;
    }
    bool readable = false;
    bool writable = false;
    result = ReadBankAccess(*found, bank, &readable, &writable);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_WRAP(result);
    }
    if (!(write ? writable : readable)) {
        return QV2_ERROR(ErrorType::InvalidParameter, "%s",
                         write ? "The requested bank cannot be written to."
                               : "The requested bank cannot be read from.");
    }
    if (channel >= data->numChannels) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The requested channel is not available on this camera.");
    }
    if (!write && bank >= data->numBanks) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The given bank is not valid for the LUT.");
    }
    // A larger array is accepted; only its first numEntries elements are used.
    if (size < data->numEntries) {
        return QV2_ERROR(ErrorType::InvalidParameter, "%s",
                         write ? "The given array is not large enough to fill the LUT entries."
                               : "The given array is not large enough for the LUT entries.");
    }
    // Has to pass before any VendorLayout is built, whose byte arithmetic depends on these limits.
    if (!UsableLayout(*data)) {
        return QV2_ERROR(ErrorType::LookUpTableFailure,
                         "The camera reports an unusable LUT layout (%u-bit values).",
                         data->outputBitDepth);
    }
    return InternalError(ErrorType::Ok);
}

Error Lut::GetLUTChannel(uint32_t bank, uint32_t channel, uint32_t size, uint32_t* entries)
{
    LUTData data{};
    Found found{};
    Error result = CheckChannelRequest(false, bank, channel, size, entries, &data, &found);
    if (result != ErrorType::Ok) {
        return result;
    }
    if (found.kind == Kind::Vendor) {
        return ReadVendorChannel(channel, entries, data);
    }
    // An IIDC channel has one entry per quadlet, so the block read fills the caller's array
    // directly with no unpacking.
    uint32_t address = 0;
    result = IidcChannelAddress(found.offset, bank, channel, data, &address);
    if (result != ErrorType::Ok) {
        return result;
    }
    result = ReadRegisterBlock(iidc::kRegisterSpaceHigh, address, entries, data.numEntries);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                               "Unable to read the LUT from the camera.");
    }
    return InternalError(ErrorType::Ok);
}

Error Lut::SetLUTChannel(uint32_t bank, uint32_t channel, uint32_t size, const uint32_t* entries)
{
    LUTData data{};
    Found found{};
    Error result = CheckChannelRequest(true, bank, channel, size, entries, &data, &found);
    if (result != ErrorType::Ok) {
        return result;
    }
    // A value wider than the output would reach the camera cut.
    if (data.outputBitDepth < kMaxOutputBits) {
        for (uint32_t k = 0; k < data.numEntries; ++k) {
            if (entries[k] >> data.outputBitDepth != 0) {
                return QV2_ERROR(ErrorType::InvalidParameter,
                                 "LUT entry %u (%u) does not fit in %u bits.", k, entries[k],
                                 data.outputBitDepth);
            }
        }
    }
    if (found.kind == Kind::Vendor) {
        return WriteVendorChannel(channel, entries, data);
    }
    uint32_t address = 0;
    result = IidcChannelAddress(found.offset, bank, channel, data, &address);
    if (result != ErrorType::Ok) {
        return result;
    }
    result = WriteRegisterBlock(iidc::kRegisterSpaceHigh, address, entries, data.numEntries);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Unable to write the LUT to the camera.");
    }
    return InternalError(ErrorType::Ok);
}

// Each bank has its own offset register, 4 bytes after the previous one, and its channels follow
// one another from there. With 512 entries, channel 2 starts 1024 quadlets, or 4096 bytes, into
// the bank.
Error Lut::IidcChannelAddress(uint32_t offset, uint32_t bank, uint32_t channel, const LUTData& data,
                              uint32_t* address)
{
    uint32_t quadlets = 0;
    const Error read = ReadRegister(offset + iidc::kLutBankOffset0 + 4 * bank, &quadlets);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Unable to read the bank quadlet offset from the camera.");
    }
    // One quadlet per entry for the depths the control block can report.
    *address = SpaceAddress(quadlets + channel * data.numEntries);
    return InternalError(ErrorType::Ok);
}

// Hands out the address as well as the data, so that WriteVendorChannel can send the block back to
// where it came from. `readFailure` is the message for a failed block read only.
Error Lut::ReadVendorBlock(const LUTData& data, const char* readFailure, uint32_t* address,
                           std::vector<uint32_t>* block)
{
    uint32_t quadlets = 0;
    Error result = ReadRegister(iidc::kLutVendorLocation, &quadlets);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                               "Unable to read the LUT location register.");
    }
    *address = SpaceAddress(quadlets);
    // Turns a failed allocation into an error code like the other failures. The largest block,
    // 65535 entries of seven 4-byte channels, is 458745 quadlets, so the size arithmetic cannot
    // overflow.
    try {
        block->assign(VendorLayout(data).blockQuadlets, 0);
    } catch (const std::bad_alloc&) {
        return QV2_ERROR(ErrorType::MemoryAllocationFailed, "Unable to allocate the LUT buffer.");
    }
    result = ReadRegisterBlock(iidc::kRegisterSpaceHigh, *address, block->data(),
                               static_cast<uint32_t>(block->size()));
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result, "%s", readFailure);
    }
    return InternalError(ErrorType::Ok);
}

Error Lut::ReadVendorChannel(uint32_t channel, uint32_t* entries, const LUTData& data)
{
    uint32_t address = 0;
    std::vector<uint32_t> block;
    const Error read =
        ReadVendorBlock(data, "Unable to read the LUT from the camera.", &address, &block);
    if (read != ErrorType::Ok) {
        return read;
    }
    const VendorLayout layout(data);
    // Values are left-aligned in their bytes, with the unused bits at the bottom. Ten bits in 2
    // bytes leave 6: the bytes 0xFF 0xC0 give 0xFFC0 >> 6 = 1023.
    const unsigned padding = 8 * layout.valueBytes - data.outputBitDepth;
    for (uint32_t k = 0; k < data.numEntries; ++k) {
        const uint32_t first = layout.ByteOf(k, channel);
        uint64_t value = 0;
        for (uint32_t i = 0; i < layout.valueBytes; ++i) {
            value = (value << 8) | GetByte(block, first + i);
        }
        entries[k] = static_cast<uint32_t>(value >> padding);
    }
    return InternalError(ErrorType::Ok);
}

// Needs entries that SetLUTChannel has already checked against the output depth; a wider one would
// lose its top bits in the shift below.
Error Lut::WriteVendorChannel(uint32_t channel, const uint32_t* entries, const LUTData& data)
{
    uint32_t address = 0;
    std::vector<uint32_t> block;
    Error result = ReadVendorBlock(data, "Unable to read in the LUT values.", &address, &block);
    if (result != ErrorType::Ok) {
        return result;
    }
    // The other channels' bytes go back as read.
    const VendorLayout layout(data);
    for (uint32_t k = 0; k < data.numEntries; ++k) {
        // Aligns the value to bit 31 so that its bytes can be taken from the top down, the reverse
        // of ReadVendorChannel: 1023 at 10 bits becomes 0xFFC00000 and is stored as 0xFF 0xC0.
        const uint32_t value = entries[k] << (kMaxOutputBits - data.outputBitDepth);
        const uint32_t first = layout.ByteOf(k, channel);
        for (uint32_t i = 0; i < layout.valueBytes; ++i) {
            PutByte(block, first + i, static_cast<uint8_t>(value >> (24 - 8 * i)));
        }
    }
    result = WriteRegisterBlock(iidc::kRegisterSpaceHigh, address, block.data(),
                                static_cast<uint32_t>(block.size()));
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Unable to write the LUT entries.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
