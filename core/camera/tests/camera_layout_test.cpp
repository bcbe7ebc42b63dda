// The C interfaces and the camera-control dialog call the camera classes
// through their virtual tables: the slot of every operation is fixed.
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/vtable_slot.h"
#include "quilvex2/camera.h"
#include "quilvex2/gige_camera.h"

namespace Quilvex2 {
namespace {

using test_support::VirtualSlot;

// Slots 0 and 1 hold the two destructors; the operations follow in order.
constexpr int kFirstOperation = 2;

// Requires the first entry to sit in slot `first` and each later one in the slot after its
// predecessor. With first = 2, entry 0 must be slot 2 and entry 5 slot 7.
void ExpectConsecutive(const std::vector<int>& slots, int first)
{
    // A result of -1 means the whole list is in order. Any other value printed on failure is the
    // zero-based position in the list, so add `first` to get the slot that was expected there.
    EXPECT_EQ(test_support::FirstOutOfOrder(slots, first), -1)
        << "the operation at this position of the list is out of order";
}

// Slots of the CameraBase operations, listed in the order callers of the virtual table rely on.
// The order of this list is itself the expectation: sorting or regrouping its entries would change
// what the test demands, even though the names stay the same.
std::vector<int> BaseSlots()
{
    using B = CameraBase;
    return {
        VirtualSlot(&B::Connect),
        VirtualSlot(&B::Disconnect),
        VirtualSlot(&B::IsConnected),
        VirtualSlot(&B::SetCallback),
        VirtualSlot(&B::StartCapture),
        VirtualSlot(&B::RetrieveBuffer),
        VirtualSlot(&B::StopCapture),
        VirtualSlot(&B::WaitForBufferEvent),
        VirtualSlot(&B::SetUserBuffers),
        VirtualSlot(&B::GetConfiguration),
        VirtualSlot(&B::SetConfiguration),
        VirtualSlot(&B::GetCameraInfo),
        VirtualSlot(&B::GetPropertyInfo),
        VirtualSlot(&B::GetProperty),
        VirtualSlot(&B::SetProperty),
        VirtualSlot(&B::GetGPIOPinDirection),
        VirtualSlot(&B::SetGPIOPinDirection),
        VirtualSlot(&B::GetTriggerModeInfo),
        VirtualSlot(&B::GetTriggerMode),
        VirtualSlot(&B::SetTriggerMode),
        VirtualSlot(&B::FireSoftwareTrigger),
        VirtualSlot(&B::GetTriggerDelayInfo),
        VirtualSlot(&B::GetTriggerDelay),
        VirtualSlot(&B::SetTriggerDelay),
        VirtualSlot(&B::GetStrobeInfo),
        VirtualSlot(&B::GetStrobe),
        VirtualSlot(&B::SetStrobe),
        VirtualSlot(&B::GetLUTInfo),
        VirtualSlot(&B::GetLUTBankInfo),
        VirtualSlot(&B::GetActiveLUTBank),
        VirtualSlot(&B::SetActiveLUTBank),
        VirtualSlot(&B::EnableLUT),
        VirtualSlot(&B::GetLUTChannel),
        VirtualSlot(&B::SetLUTChannel),
        VirtualSlot(&B::GetMemoryChannel),
        VirtualSlot(&B::SaveToMemoryChannel),
        VirtualSlot(&B::RestoreFromMemoryChannel),
        VirtualSlot(&B::GetMemoryChannelInfo),
        VirtualSlot(&B::GetEmbeddedImageInfo),
        VirtualSlot(&B::SetEmbeddedImageInfo),
        VirtualSlot(&B::WriteRegister),
        VirtualSlot(&B::ReadRegister),
        VirtualSlot(&B::WriteRegisterBlock),
        VirtualSlot(&B::ReadRegisterBlock),
        VirtualSlot(&B::GetCycleTime),
        VirtualSlot(&B::GetStats),
        VirtualSlot(&B::ResetStats),
        VirtualSlot(&B::RegisterEvent),
        VirtualSlot(&B::DeregisterEvent),
        VirtualSlot(&B::RegisterAllEvents),
        VirtualSlot(&B::DeregisterAllEvents),
    };
}

// Pins the shared part of the table, slots 2 to 52. An operation inserted among the existing ones
// moves those behind it up by one slot, and the first of them is reported.
TEST(CameraLayout, BaseOperationsKeepTheirSlots)
{
    const std::vector<int> slots = BaseSlots();
    // The length is fixed too, because the two tests below start the derived classes' own
    // operations at kFirstOperation + 51. An entry added to or dropped from the list has to be
    // matched there, so a wrong length ends the test at once.
    ASSERT_EQ(slots.size(), 51u);
    ExpectConsecutive(slots, kFirstOperation);
}

// Camera's eight mode operations must follow the 51 inherited ones directly, in slots 53 to 60.
// This also notices an operation appended to CameraBase but not to BaseSlots(): it would take slot
// 53 and push these up.
TEST(CameraLayout, CameraAppendsItsModeOperations)
{
    using C = Camera;
    // Overriding keeps the base's slots.
    EXPECT_EQ(VirtualSlot(&C::Connect), kFirstOperation);
    // The last base operation, at list position 50 and so in slot 52. Together with Connect it
    // brackets the inherited range as seen through Camera.
    EXPECT_EQ(VirtualSlot(&C::DeregisterAllEvents), kFirstOperation + 50);
    // SetFormat7Configuration has two overloads, so its bare address is ambiguous and a cast picks
    // each one. The packet size overload (unsigned int) must come before the float one; swapping
    // them would send a caller's argument to the wrong function.
    const std::vector<int> slots = {
        VirtualSlot(&C::GetVideoModeAndFrameRateInfo),
        VirtualSlot(&C::GetVideoModeAndFrameRate),
        VirtualSlot(&C::SetVideoModeAndFrameRate),
        VirtualSlot(&C::GetFormat7Info),
        VirtualSlot(&C::ValidateFormat7Settings),
        VirtualSlot(&C::GetFormat7Configuration),
        VirtualSlot(static_cast<Error (C::*)(const Format7ImageSettings*, unsigned int)>(
            &C::SetFormat7Configuration)),
        VirtualSlot(static_cast<Error (C::*)(const Format7ImageSettings*, float)>(
            &C::SetFormat7Configuration)),
    };
    // 2 + 51 = 53, the first slot after the base operations.
    ExpectConsecutive(slots, kFirstOperation + 51);
}

// GigECamera extends the same base, so its own 22 operations also begin at slot 53 and run to 74.
// Slots from 53 on therefore mean different operations in Camera and GigECamera, and a caller must
// know which class it holds before using them.
TEST(CameraLayout, GigECameraAppendsItsGigEOperations)
{
    using G = GigECamera;
    EXPECT_EQ(VirtualSlot(&G::Connect), kFirstOperation);
    // A check from the middle of the inherited range: GetCycleTime is at list position 44, hence
    // slot 46.
    EXPECT_EQ(VirtualSlot(&G::GetCycleTime), kFirstOperation + 44);
    EXPECT_EQ(VirtualSlot(&G::DeregisterAllEvents), kFirstOperation + 50);
    const std::vector<int> slots = {
        VirtualSlot(&G::WriteGVCPRegister),
        VirtualSlot(&G::ReadGVCPRegister),
        VirtualSlot(&G::WriteGVCPRegisterBlock),
        VirtualSlot(&G::ReadGVCPRegisterBlock),
        VirtualSlot(&G::WriteGVCPMemory),
        VirtualSlot(&G::ReadGVCPMemory),
        VirtualSlot(&G::GetGigEProperty),
        VirtualSlot(&G::SetGigEProperty),
        VirtualSlot(&G::DiscoverGigEPacketSize),
        VirtualSlot(&G::QueryGigEImagingMode),
        VirtualSlot(&G::GetGigEImagingMode),
        VirtualSlot(&G::SetGigEImagingMode),
        VirtualSlot(&G::GetGigEImageSettingsInfo),
        VirtualSlot(&G::GetGigEImageSettings),
        VirtualSlot(&G::SetGigEImageSettings),
        VirtualSlot(&G::GetGigEImageBinningSettings),
        VirtualSlot(&G::SetGigEImageBinningSettings),
        VirtualSlot(&G::GetNumStreamChannels),
        VirtualSlot(&G::GetGigEStreamChannelInfo),
        VirtualSlot(&G::SetGigEStreamChannelInfo),
        VirtualSlot(&G::GetGigEConfig),
        VirtualSlot(&G::SetGigEConfig),
    };
    ExpectConsecutive(slots, kFirstOperation + 51);
}

}  // namespace
}  // namespace Quilvex2
