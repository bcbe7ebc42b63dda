// Conversion between the C interface's records and the class library's:
// ToCpp fills a class record from a C record, ToC a C record from a class
// record, field by field. Numbers and enumerations are copied unchanged, a
// BOOL becomes true for any non-zero value and false/true become 0/1, texts
// are copied up to their terminator and never past 511 characters,
// addresses byte for byte. Reserved words are left alone, so the callers of
// ToCpp start from a class record whose reserved words are zero. Neither
// direction checks its pointers. Exported with these signatures for the
// other C libraries of the system.
#pragma once

#include "core/common/private.h"
#include "quilvex2-c/records.h"
#include "quilvex2/camera_info.h"
#include "quilvex2/camera_properties.h"
#include "quilvex2/camera_records.h"
#include "quilvex2/export.h"
#include "quilvex2/gige_records.h"
#include "quilvex2/image.h"
#include "quilvex2/image_file.h"
#include "quilvex2/ip_address.h"
#include "quilvex2/lut_data.h"
#include "quilvex2/time_stamp.h"
#include "quilvex2/trigger_strobe.h"
#include "quilvex2/utilities.h"
#include "quilvex2/video_mode.h"

/// Has no state: any object converts.
class Translate {
public:
    QV2_API void ToCpp(const _qv2Config* from, Quilvex2::QV2Config* to);
    QV2_API void ToC(const Quilvex2::QV2Config* from, _qv2Config* to);
    QV2_API void ToCpp(const _qv2PropertyInfo* from, Quilvex2::PropertyInfo* to);
    QV2_API void ToC(const Quilvex2::PropertyInfo* from, _qv2PropertyInfo* to);
    QV2_API void ToCpp(const _Property* from, Quilvex2::Property* to);
    QV2_API void ToC(const Quilvex2::Property* from, _Property* to);
    QV2_API void ToCpp(const _qv2TriggerModeInfo* from, Quilvex2::TriggerModeInfo* to);
    QV2_API void ToC(const Quilvex2::TriggerModeInfo* from, _qv2TriggerModeInfo* to);
    QV2_API void ToCpp(const _qv2TriggerMode* from, Quilvex2::TriggerMode* to);
    QV2_API void ToC(const Quilvex2::TriggerMode* from, _qv2TriggerMode* to);
    QV2_API void ToCpp(const _qv2StrobeInfo* from, Quilvex2::StrobeInfo* to);
    QV2_API void ToC(const Quilvex2::StrobeInfo* from, _qv2StrobeInfo* to);
    QV2_API void ToCpp(const _qv2StrobeControl* from, Quilvex2::StrobeControl* to);
    QV2_API void ToC(const Quilvex2::StrobeControl* from, _qv2StrobeControl* to);
    QV2_API void ToCpp(const _qv2Format7Info* from, Quilvex2::Format7Info* to);
    QV2_API void ToC(const Quilvex2::Format7Info* from, _qv2Format7Info* to);
    QV2_API void ToCpp(const _qv2Format7ImageSettings* from, Quilvex2::Format7ImageSettings* to);
    QV2_API void ToC(const Quilvex2::Format7ImageSettings* from, _qv2Format7ImageSettings* to);
    QV2_API void ToCpp(const _qv2Format7PacketInfo* from, Quilvex2::Format7PacketInfo* to);
    QV2_API void ToC(const Quilvex2::Format7PacketInfo* from, _qv2Format7PacketInfo* to);
    QV2_API void ToCpp(const _qv2LUTData* from, Quilvex2::LUTData* to);
    QV2_API void ToC(const Quilvex2::LUTData* from, _qv2LUTData* to);
    QV2_API void ToCpp(const _qv2EmbeddedImageInfoProperty* from,
                       Quilvex2::EmbeddedImageInfoProperty* to);
    QV2_API void ToC(const Quilvex2::EmbeddedImageInfoProperty* from,
                     _qv2EmbeddedImageInfoProperty* to);
    QV2_API void ToCpp(const _qv2EmbeddedImageInfo* from, Quilvex2::EmbeddedImageInfo* to);
    QV2_API void ToC(const Quilvex2::EmbeddedImageInfo* from, _qv2EmbeddedImageInfo* to);
    QV2_API void ToC(const Quilvex2::ImageMetadata* from, _qv2ImageMetadata* to);
    QV2_API void ToCpp(const _qv2TimeStamp* from, Quilvex2::TimeStamp* to);
    QV2_API void ToC(const Quilvex2::TimeStamp* from, _qv2TimeStamp* to);
    QV2_API void ToCpp(const _qv2PNGOption* from, Quilvex2::PNGOption* to);
    QV2_API void ToCpp(const _qv2PPMOption* from, Quilvex2::PPMOption* to);
    QV2_API void ToCpp(const _qv2PGMOption* from, Quilvex2::PGMOption* to);
    QV2_API void ToCpp(const _qv2TIFFOption* from, Quilvex2::TIFFOption* to);
    QV2_API void ToCpp(const _qv2JPEGOption* from, Quilvex2::JPEGOption* to);
    QV2_API void ToCpp(const _qv2JPG2Option* from, Quilvex2::JPG2Option* to);
    QV2_API void ToC(const Quilvex2::CameraStats* from, _qv2CameraStats* to);
    QV2_API void ToCpp(const _qv2SystemInfo* from, Quilvex2::SystemInfo* to);
    QV2_API void ToC(const Quilvex2::SystemInfo* from, _qv2SystemInfo* to);
    QV2_API void ToCpp(const _qv2Version* from, Quilvex2::QV2Version* to);
    QV2_API void ToC(const Quilvex2::QV2Version* from, _qv2Version* to);
    QV2_API void ToCpp(const _qv2MACAddress* from, Quilvex2::MACAddress* to);
    QV2_API void ToC(const Quilvex2::MACAddress* from, _qv2MACAddress* to);
    QV2_API void ToCpp(const _qv2IPAddress* from, Quilvex2::IPAddress* to);
    QV2_API void ToC(const Quilvex2::IPAddress* from, _qv2IPAddress* to);
    QV2_API void ToCpp(const _qv2GigEProperty* from, Quilvex2::GigEProperty* to);
    QV2_API void ToC(const Quilvex2::GigEProperty* from, _qv2GigEProperty* to);
    QV2_API void ToCpp(const _qv2GigEStreamChannel* from, Quilvex2::GigEStreamChannel* to);
    QV2_API void ToC(const Quilvex2::GigEStreamChannel* from, _qv2GigEStreamChannel* to);
    QV2_API void ToCpp(const _qv2GigEConfig* from, Quilvex2::GigEConfig* to);
    QV2_API void ToC(const Quilvex2::GigEConfig* from, _qv2GigEConfig* to);
    QV2_API void ToCpp(const _qv2GigEImageSettingsInfo* from, Quilvex2::GigEImageSettingsInfo* to);
    QV2_API void ToC(const Quilvex2::GigEImageSettingsInfo* from, _qv2GigEImageSettingsInfo* to);
    QV2_API void ToCpp(const _qv2GigEImageSettings* from, Quilvex2::GigEImageSettings* to);
    QV2_API void ToC(const Quilvex2::GigEImageSettings* from, _qv2GigEImageSettings* to);
    QV2_API void ToCpp(const _qv2ConfigROM* from, Quilvex2::ConfigROM* to);
    QV2_API void ToC(const Quilvex2::ConfigROM* from, _qv2ConfigROM* to);
    /// All but the last three numbers of the GigE fields, which keep their values.
    QV2_API void ToCpp(const _qv2CameraInfo* from, Quilvex2::CameraInfo* to);
    QV2_API void ToC(const Quilvex2::CameraInfo* from, _qv2CameraInfo* to);
};
