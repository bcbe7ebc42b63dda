// The camera's output look-up tables, in either of the two register layouts
// cameras use: the vendor registers (one bank whose data block interleaves
// the channels) or the IIDC control block (several banks, a block per
// channel). What the camera offers, which banks may be read or written, the
// active bank, whether the table is applied, and one channel of one bank as a
// whole.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/features/io_base.h"
#include "quilvex2/error.h"
#include "quilvex2/lut_data.h"

namespace Quilvex2 {

class Lut : public IOBase {
public:
    Error GetLUTInfo(LUTData* data);
    /// Banks above 15 are neither readable nor writable.
    Error GetLUTBankInfo(uint32_t bank, bool* readable, bool* writable);
    Error GetActiveLUTBank(uint32_t* bank);
    Error SetActiveLUTBank(uint32_t bank);
    Error EnableLUT(bool on);
    /// `size` is the number of entries the array holds.
    Error GetLUTChannel(uint32_t bank, uint32_t channel, uint32_t size, uint32_t* entries);
    /// Refuses an entry the output bit depth cannot hold.
    Error SetLUTChannel(uint32_t bank, uint32_t channel, uint32_t size, const uint32_t* entries);

private:
    enum class Kind : uint32_t { Unknown = 0, Vendor = 1, Iidc = 2, None = 3 };
    /// What a table query found besides LUTData, for the operation that asked:
    /// asking the camera again would only repeat the same reads.
    struct Found {
        Kind kind;
        uint32_t offset;   // GetLutRegisterOffset; 0: no table
        uint32_t inquiry;  // the register at `offset`
    };

    /// The layout of the camera connected now: found once per connection; a
    /// failed inquiry means no table for this call only.
    Kind GetLutKind();
    /// Where the kind's control registers lie, from the command base; 0 when
    /// the camera has none.
    uint32_t GetLutRegisterOffset(Kind kind);
    /// GetLUTInfo, with where it found the table.
    Error QueryLut(LUTData* data, Found* found);
    /// GetLUTInfo's answer for the common start of the other operations.
    Error CheckSupported(LUTData* data, const char* queryFailure, Found* found);
    /// GetLUTBankInfo for a table already found supported.
    Error ReadBankAccess(const Found& found, uint32_t bank, bool* readable, bool* writable);
    /// The checks a channel read (`write` false) or write makes before any
    /// transfer, in their order; `data` is what the camera offers.
    Error CheckChannelRequest(bool write, uint32_t bank, uint32_t channel, uint32_t size,
                              const uint32_t* entries, LUTData* data, Found* found);
    Error ReadVendorBlock(const LUTData& data, const char* readFailure, uint32_t* address,
                          std::vector<uint32_t>* block);
    Error ReadVendorChannel(uint32_t channel, uint32_t* entries, const LUTData& data);
    Error WriteVendorChannel(uint32_t channel, const uint32_t* entries, const LUTData& data);
    /// `offset` is the control block's, from the command base.
    Error IidcChannelAddress(uint32_t offset, uint32_t bank, uint32_t channel, const LUTData& data,
                             uint32_t* address);

    // Guards kind_ and kindConnection_; never held across a bus call.
    Mutex kindMutex_;
    Kind kind_ QV2_GUARDED_BY(kindMutex_) = Kind::Unknown;
    // GetConnectionCount when kind_ was found.
    uint64_t kindConnection_ QV2_GUARDED_BY(kindMutex_) = 0;
};

}  // namespace Quilvex2
