// The first object an application makes: finds the cameras on every bus,
// follows bus events and acts on buses. All bus managers of a process share
// one bus master, started by the first of them.
#pragma once

#include <memory>

#include "quilvex2/bus_callback.h"
#include "quilvex2/error.h"
#include "quilvex2/export.h"
#include "quilvex2/interface_type.h"
#include "quilvex2/ip_address.h"
#include "quilvex2/mrx_guid.h"

namespace Quilvex2 {

struct CameraInfo;
struct MACAddress;
class TopologyNode;

/// Finds cameras and acts on buses. A bus manager whose start failed answers
/// InvalidBusManager to every member operation. The order of the virtual
/// functions is part of the binary contract with the C interface: append,
/// never reorder.
class QV2_API BusManager {
public:
    /// Starts the shared bus master if none runs (it lists every bus first).
    BusManager();
    BusManager(const BusManager&) = delete;
    BusManager& operator=(const BusManager&) = delete;

    virtual ~BusManager();
    /// Resets the bus of the camera or device `guid` names.
    virtual Error FireBusReset(MRXGuid* guid);
    virtual Error GetNumOfCameras(unsigned int* numCameras);
    virtual Error GetCameraFromIPAddress(IPAddress address, MRXGuid* guid);
    virtual Error GetCameraFromIndex(unsigned int index, MRXGuid* guid);
    virtual Error GetCameraFromSerialNumber(unsigned int serialNumber, MRXGuid* guid);
    virtual Error GetCameraSerialNumberFromIndex(unsigned int index, unsigned int* serialNumber);
    virtual Error GetInterfaceTypeFromGuid(MRXGuid* guid, InterfaceType* interfaceType);
    /// IEEE 1394 ports (host adapters).
    virtual Error GetNumOfDevices(unsigned int* numDevices);
    virtual Error GetDeviceFromIndex(unsigned int index, MRXGuid* guid);
    virtual Error ReadPhyRegister(MRXGuid guid, unsigned int page, unsigned int port,
                                  unsigned int address, unsigned int* value);
    virtual Error WritePhyRegister(MRXGuid guid, unsigned int page, unsigned int port,
                                   unsigned int address, unsigned int value);
    virtual Error GetUsbLinkInfo(MRXGuid guid, unsigned int* value);
    virtual Error GetUsbPortStatus(MRXGuid guid, unsigned int* value);
    /// The tree of every bus with its cameras.
    virtual Error GetTopology(TopologyNode* node);
    /// `callback` is called on a thread of the library after each rescan
    /// that saw an event of `type`; `handle` identifies the registration.
    virtual Error RegisterCallback(BusEventCallback callback, BusCallbackType type, void* userData,
                                   void** handle);
    virtual Error UnregisterCallback(void* handle);
    /// Asks for a rescan and waits up to 1 s for it to end.
    virtual Error RescanBus();

    /// Whether this process may control the GigE camera (nobody else holds it).
    Error IsCameraControlable(MRXGuid* guid, bool* controlable);

    /// Gives the GigE camera with this MAC address a fixed IP configuration.
    static Error ForceIPAddressToCamera(MACAddress macAddress, IPAddress ipAddress,
                                        IPAddress subnetMask, IPAddress defaultGateway);
    /// Moves every GigE camera outside its interface's subnet into it.
    static Error ForceAllIPAddressesAutomatically();
    /// The same for the camera with this serial number.
    static Error ForceAllIPAddressesAutomatically(unsigned int serialNumber);
    /// Asks every GigE camera on every interface who it is; `size` in: the
    /// records of `cameraInfo`, out: the cameras that answered.
    static Error DiscoverGigECameras(CameraInfo* cameraInfo, unsigned int* size);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Quilvex2
