// The camera's standard features through the IIDC feature registers: an
// inquiry register (what is supported), a control register (the setting)
// and, for absolute values, a block of three IEEE 754 singles (minimum,
// maximum, value) that the camera locates through an offset register.
#pragma once

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/features/io_base.h"
#include "quilvex2/camera_properties.h"

namespace Quilvex2 {

/// One row of the property table.
struct PropertyDescription {
    PropertyType type;
    char name[128];
    uint32_t inquiryRegister;
    uint32_t valueRegister;
    uint32_t absoluteOffsetRegister;  ///< holds the quadlet offset of the absolute block
    char units[64];
    char abbreviation[8];
    float scale;  ///< camera's absolute value to the value the application sees
};

/// The first row of `type`; false (and `*description` untouched) for none.
bool FindPropertyDescription(PropertyType type, const PropertyDescription** description);

class PropertyManager : public IOBase {
public:
    Error GetPropertyInfo(PropertyInfo* info);
    Error GetProperty(Property* property);
    /// `broadcast` goes with every register write.
    Error SetProperty(const Property* property, bool broadcast = false);

private:
    /// The offset, for ReadRegister and WriteRegister, of a register of the
    /// absolute block at quadlet offset `quadletOffset`.
    uint32_t AbsoluteRegister(uint32_t quadletOffset, uint32_t registerInBlock);
    Error SetAbsolute(const PropertyDescription& row, const Property& property,
                      uint32_t controlWord, bool broadcast);

    // Serialises SetProperty: its read-modify-write of the control register
    // and the writes of an absolute setting are one step for other setters.
    Mutex setMutex_;
};

}  // namespace Quilvex2
