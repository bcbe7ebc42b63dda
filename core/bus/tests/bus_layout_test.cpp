// The C interface calls BusManager and TopologyNode through their virtual
// tables: the slot of every operation is fixed.
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/vtable_slot.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/topology_node.h"

namespace Quilvex2 {
namespace {

using test_support::VirtualSlot;

// Slots 0 and 1 hold the two destructors; the operations follow in order.
constexpr int kFirstOperation = 2;

// Expects slots[i] to equal kFirstOperation + i, so a list must name the operations in table order
// without gaps. FirstOutOfOrder gives the position of the first mismatch, or -1 when there is
// none; that position counts from 0 in the list and is not a slot number.
void ExpectConsecutive(const std::vector<int>& slots)
{
    EXPECT_EQ(test_support::FirstOutOfOrder(slots, kFirstOperation), -1)
        << "the operation at this position of the list is out of order";
}

TEST(BusLayout, BusManagerOperationsKeepTheirSlots)
{
    using B = BusManager;
    // The 17 operations take slots 2 to 18; ReadPhyRegister, at position 9, must sit in slot 11. A
    // virtual function inserted in the middle would shift those behind it, and C callers that use
    // fixed slots would reach the wrong operation.
    const std::vector<int> slots = {
        VirtualSlot(&B::FireBusReset),
        VirtualSlot(&B::GetNumOfCameras),
        VirtualSlot(&B::GetCameraFromIPAddress),
        VirtualSlot(&B::GetCameraFromIndex),
        VirtualSlot(&B::GetCameraFromSerialNumber),
        VirtualSlot(&B::GetCameraSerialNumberFromIndex),
        VirtualSlot(&B::GetInterfaceTypeFromGuid),
        VirtualSlot(&B::GetNumOfDevices),
        VirtualSlot(&B::GetDeviceFromIndex),
        VirtualSlot(&B::ReadPhyRegister),
        VirtualSlot(&B::WritePhyRegister),
        VirtualSlot(&B::GetUsbLinkInfo),
        VirtualSlot(&B::GetUsbPortStatus),
        VirtualSlot(&B::GetTopology),
        VirtualSlot(&B::RegisterCallback),
        VirtualSlot(&B::UnregisterCallback),
        VirtualSlot(&B::RescanBus),
    };
    ExpectConsecutive(slots);
    // Not in the table: the control check and the static services.
    EXPECT_EQ(VirtualSlot(&B::IsCameraControlable), -1);
}

TEST(BusLayout, TopologyNodeOperationsKeepTheirSlots)
{
    using T = TopologyNode;
    // The assignment operator is virtual and comes first, in slot 2. AssignGuidToNode has two
    // overloads, so each needs a cast to its exact signature before its address can be taken; they
    // close the list in slots 13 and 14.
    const std::vector<int> slots = {
        VirtualSlot(&T::operator=),
        VirtualSlot(&T::GetGuid),
        VirtualSlot(&T::GetDeviceId),
        VirtualSlot(&T::GetNodeType),
        VirtualSlot(&T::GetInterfaceType),
        VirtualSlot(&T::GetNumChildren),
        VirtualSlot(&T::GetChild),
        VirtualSlot(&T::AddChild),
        VirtualSlot(&T::GetNumPorts),
        VirtualSlot(&T::GetPortType),
        VirtualSlot(&T::AddPortType),
        VirtualSlot(static_cast<bool (T::*)(MRXGuid, int)>(&T::AssignGuidToNode)),
        VirtualSlot(static_cast<bool (T::*)(MRXGuid, int, T::NodeType)>(&T::AssignGuidToNode)),
    };
    ExpectConsecutive(slots);
}

}  // namespace
}  // namespace Quilvex2
