// The plain records of the C interface, one for each record of the class
// library: the same fields in the same order, with a 32-bit BOOL for each
// bool, a 32-bit integer for each enumeration and 512-byte texts. Records
// whose class record has reserved words carry as many. Compiles as C99 and
// as C++.
#pragma once

#include <stdint.h>

#include "quilvex2-c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Capture configuration (QV2Config).
typedef struct _qv2Config {
    uint32_t bufferCount;
    uint32_t imageNotificationCount;
    uint32_t minImageNotificationCount;
    int32_t grabTimeout;  ///< milliseconds; -1 no limit, 0 no wait, -2 unchanged
    uint32_t grabMode;
    BOOL highPerformanceRetrieve;
    uint32_t isochronousBusSpeed;
    uint32_t asynchronousBusSpeed;
    uint32_t bandwidthAllocation;
    uint32_t asyncRetries;
    uint32_t asyncTimeout;
    uint32_t reserved[16];
} _qv2Config;

/// What a camera supports for one property (PropertyInfo).
typedef struct _qv2PropertyInfo {
    uint32_t type;
    BOOL present;
    BOOL autoSupported;
    BOOL manualSupported;
    BOOL onOffSupported;
    BOOL onePushSupported;
    BOOL absValSupported;
    BOOL readOutSupported;
    uint32_t min;
    uint32_t max;
    float absMin;
    float absMax;
    char pUnits[512];
    char pUnitAbbr[512];
    uint32_t reserved[8];
} _qv2PropertyInfo;

/// One property's setting (Property).
typedef struct _Property {
    uint32_t type;
    BOOL present;
    BOOL absControl;
    BOOL onePush;
    BOOL onOff;
    BOOL autoManualMode;  ///< automatic rather than manual
    uint32_t valueA;
    uint32_t valueB;
    float absValue;
    uint32_t reserved[8];
} _Property;

/// What the camera's trigger can do (TriggerModeInfo).
typedef struct _qv2TriggerModeInfo {
    BOOL present;
    BOOL readOutSupported;
    BOOL onOffSupported;
    BOOL polaritySupported;
    BOOL valueReadable;
    uint32_t sourceMask;
    BOOL softwareTriggerSupported;
    uint32_t modeMask;
} _qv2TriggerModeInfo;

/// The camera's trigger setting (TriggerMode).
typedef struct _qv2TriggerMode {
    BOOL onOff;
    uint32_t polarity;
    uint32_t source;
    uint32_t mode;
    uint32_t parameter;
} _qv2TriggerMode;

/// What one strobe output can do (StrobeInfo).
typedef struct _qv2StrobeInfo {
    uint32_t source;
    BOOL present;
    BOOL readOutSupported;
    BOOL onOffSupported;
    BOOL polaritySupported;
    float minValue;
    float maxValue;
} _qv2StrobeInfo;

/// The setting of one strobe output (StrobeControl).
typedef struct _qv2StrobeControl {
    uint32_t source;
    BOOL onOff;
    uint32_t polarity;
    float delay;
    float duration;
} _qv2StrobeControl;

/// What one Format 7 mode can do (Format7Info).
typedef struct _qv2Format7Info {
    uint32_t mode;
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t leftStep;
    uint32_t topStep;
    uint32_t widthStep;
    uint32_t heightStep;
    uint32_t pixelFormats;
    uint32_t vendorPixelFormats;
    uint32_t packetSize;
    uint32_t packetUnit;
    uint32_t maxPacketSize;
    float percentage;
    uint32_t reserved[16];
} _qv2Format7Info;

/// A Format 7 image request (Format7ImageSettings).
typedef struct _qv2Format7ImageSettings {
    uint32_t mode;
    uint32_t left;
    uint32_t top;
    uint32_t width;
    uint32_t height;
    uint32_t pixelFormat;
    uint32_t reserved[8];
} _qv2Format7ImageSettings;

/// The packet sizes a Format 7 setting allows (Format7PacketInfo).
typedef struct _qv2Format7PacketInfo {
    uint32_t recommendedBytesPerPacket;
    uint32_t maxBytesPerPacket;
    uint32_t unitBytesPerPacket;
    uint32_t reserved[8];
} _qv2Format7PacketInfo;

/// What the camera's look-up table offers (LUTData).
typedef struct _qv2LUTData {
    BOOL supported;
    BOOL enabled;
    uint32_t numBanks;
    uint32_t numChannels;
    uint32_t inputBitDepth;
    uint32_t outputBitDepth;
    uint32_t numEntries;
    uint32_t reserved[8];
} _qv2LUTData;

/// One item a camera can embed in its images (EmbeddedImageInfoProperty).
typedef struct _qv2EmbeddedImageInfoProperty {
    BOOL available;
    BOOL onOff;
} _qv2EmbeddedImageInfoProperty;

/// The embeddable items in the order of the camera's register (EmbeddedImageInfo).
typedef struct _qv2EmbeddedImageInfo {
    _qv2EmbeddedImageInfoProperty timestamp;
    _qv2EmbeddedImageInfoProperty gain;
    _qv2EmbeddedImageInfoProperty shutter;
    _qv2EmbeddedImageInfoProperty brightness;
    _qv2EmbeddedImageInfoProperty exposure;
    _qv2EmbeddedImageInfoProperty whiteBalance;
    _qv2EmbeddedImageInfoProperty frameCounter;
    _qv2EmbeddedImageInfoProperty strobePattern;
    _qv2EmbeddedImageInfoProperty GPIOPinState;
    _qv2EmbeddedImageInfoProperty ROIPosition;
} _qv2EmbeddedImageInfo;

/// The values a camera embedded in an image (ImageMetadata).
typedef struct _qv2ImageMetadata {
    uint32_t embeddedValues[10];  ///< in the order of _qv2EmbeddedImageInfo's items
    uint32_t reserved[31];
} _qv2ImageMetadata;

/// Capture time of an image (TimeStamp).
typedef struct _qv2TimeStamp {
    int64_t seconds;
    uint32_t microSeconds;
    uint32_t cycleSeconds;
    uint32_t cycleCount;
    uint32_t cycleOffset;
    uint32_t reserved[8];
} _qv2TimeStamp;

/// Save options of the image file formats (PNGOption and the others).
typedef struct _qv2PNGOption {
    BOOL interlaced;
    uint32_t compressionLevel;
    uint32_t reserved[16];
} _qv2PNGOption;

typedef struct _qv2PPMOption {
    BOOL binaryFile;  ///< false writes an ASCII file
    uint32_t reserved[16];
} _qv2PPMOption;

typedef struct _qv2PGMOption {
    BOOL binaryFile;  ///< false writes an ASCII file
    uint32_t reserved[16];
} _qv2PGMOption;

typedef struct _qv2TIFFOption {
    uint32_t compression;
    uint32_t reserved[16];
} _qv2TIFFOption;

typedef struct _qv2JPEGOption {
    BOOL progressive;
    uint32_t quality;
    uint32_t reserved[16];
} _qv2JPEGOption;

typedef struct _qv2JPG2Option {
    uint32_t quality;
    uint32_t reserved[16];
} _qv2JPG2Option;

/// The statistics of one query of a camera (CameraStats).
typedef struct _qv2CameraStats {
    uint32_t imagesDropped;
    uint32_t imagesCorrupt;
    uint32_t transmitFailures;
    uint32_t imagesSkipped;
    uint32_t registerReadFailures;
    uint32_t registerWriteFailures;
    uint32_t phyPortCounterSum;
    BOOL cameraPowered;
    float voltages[8];
    uint32_t numVoltages;
    float currents[8];
    uint32_t numCurrents;
    uint32_t temperature;
    uint32_t reg12E0Value;
    uint32_t reg12E4Value;
    _qv2TimeStamp cycleTime;
    uint32_t resendPacketsRequested;
    uint32_t resendPacketsReceived;
    uint32_t reserved[16];
} _qv2CameraStats;

/// Facts about the host (SystemInfo).
typedef struct _qv2SystemInfo {
    uint32_t osType;
    char osDescription[512];
    uint32_t platformCode;
    uint64_t memorySizeMB;
    char cpuDescription[512];
    uint64_t numCpuCores;
    char platformText1[512];
    char platformText2[512];
    char platformText3[512];
    uint64_t platformValue1;
    uint64_t platformValue2;
} _qv2SystemInfo;

/// Version of the library (QV2Version).
typedef struct _qv2Version {
    uint32_t major;
    uint32_t minor;
    uint32_t type;
    uint32_t build;
} _qv2Version;

/// Ethernet address; octets[0] is the first octet on the wire.
typedef struct _qv2MACAddress {
    uint8_t octets[6];
} _qv2MACAddress;

/// IPv4 address; octets[0] is the first (most significant) octet.
typedef struct _qv2IPAddress {
    uint8_t octets[4];
} _qv2IPAddress;

/// One GigE Vision setting (GigEProperty).
typedef struct _qv2GigEProperty {
    uint32_t propertyCode;
    BOOL readable;
    BOOL writable;
    uint32_t lowerLimit;
    uint32_t upperLimit;
    uint32_t propertyValue;
} _qv2GigEProperty;

/// One stream channel of a GigE camera (GigEStreamChannel).
typedef struct _qv2GigEStreamChannel {
    uint32_t interfaceIndex;
    uint32_t hostPort;
    BOOL doNotFragment;
    uint32_t packetSize;
    uint32_t packetDelay;
    _qv2IPAddress destinationAddress;
    uint32_t sourcePort;
} _qv2GigEStreamChannel;

/// Settings of the GigE host side (GigEConfig).
typedef struct _qv2GigEConfig {
    BOOL packetResend;
    uint32_t asyncRetries;
    uint32_t asyncTimeout;
} _qv2GigEConfig;

/// What a GigE camera's image settings allow (GigEImageSettingsInfo, without
/// its vendor pixel formats).
typedef struct _qv2GigEImageSettingsInfo {
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t offsetStepX;
    uint32_t offsetStepY;
    uint32_t sizeStepX;
    uint32_t sizeStepY;
    uint32_t pixelFormats;
} _qv2GigEImageSettingsInfo;

/// A GigE camera's image region and coding (GigEImageSettings).
typedef struct _qv2GigEImageSettings {
    uint32_t offsetX;
    uint32_t offsetY;
    uint32_t imageWidth;
    uint32_t imageHeight;
    uint32_t pixelFormat;
} _qv2GigEImageSettings;

/// Entries of a camera's configuration ROM (ConfigROM).
typedef struct _qv2ConfigROM {
    uint32_t nodeVendorId;
    uint32_t chipIdHigh;
    uint32_t chipIdLow;
    uint32_t unitSpecId;
    uint32_t unitSwVersion;
    uint32_t unitSubSwVersion;
    uint32_t vendorUniqueInfo0;
    uint32_t vendorUniqueInfo1;
    uint32_t vendorUniqueInfo2;
    uint32_t vendorUniqueInfo3;
    char keyword[512];
    uint32_t reserved[16];
} _qv2ConfigROM;

/// Identity of a camera (CameraInfo). The host link speed, node number and
/// bus number stand in this order here, the other way round in the class
/// record; they are converted by meaning.
typedef struct _qv2CameraInfo {
    uint32_t serialNumber;
    uint32_t interfaceType;
    uint32_t driverType;
    BOOL isColorCamera;
    char modelName[512];
    char vendorName[512];
    char sensorInfo[512];
    char sensorResolution[512];
    char driverName[512];
    char firmwareVersion[512];
    char firmwareBuildTime[512];
    uint32_t maxBusSpeed;
    uint32_t bayerTileFormat;
    int32_t hostLinkSpeed;  ///< -1 unavailable
    uint16_t nodeNumber;
    uint16_t busNumber;
    uint32_t iidcVersion;
    _qv2ConfigROM configROM;
    uint32_t gigEVersionMajor;
    uint32_t gigEVersionMinor;
    char userDefinedName[512];
    char firstURL[512];
    char secondURL[512];
    _qv2MACAddress macAddress;
    _qv2IPAddress ipAddress;
    _qv2IPAddress subnetMask;
    _qv2IPAddress defaultGateway;
    uint32_t controlChannelPrivilege;
    uint32_t primaryApplicationIPAddress;
    uint32_t primaryApplicationPort;
    uint32_t reserved[16];
} _qv2CameraInfo;

/// What a camera event's callback receives (EventCallbackData).
typedef struct _qv2EventCallbackData {
    void* eventUserData;     ///< the first user word of the registration
    uint64_t eventUserWord;  ///< the second user word of the registration
    const char* eventName;
    uint64_t eventId;    ///< the id the camera sent
    uint64_t eventData;  ///< the event's data word
    uint64_t reserved[2];
} _qv2EventCallbackData;

/// A camera event's callback; it runs on the camera's event thread.
typedef void (*qv2EventCallback)(_qv2EventCallbackData* data);

/// A camera event registration (EventOptions): four pointer-width fields,
/// handed to the camera unchanged.
typedef struct _qv2EventOptions {
    qv2EventCallback eventCallback;
    const char* eventName;  ///< terminated; case matters
    void* eventUserData;
    uint64_t eventUserWord;
} _qv2EventOptions;

#ifdef __cplusplus
}
#endif
