// The result of every operation of the class libraries.
#pragma once

#include <cstdint>

#include "quilvex2/export.h"

namespace Quilvex2 {

/// Kinds of error. The C interface mirrors these values.
enum class ErrorType : int32_t {
    Undefined = -1,
    Ok = 0,
    Failed = 1,
    NotImplemented = 2,
    BusManagerConnectionFailed = 3,
    NotConnected = 4,
    InitFailed = 5,
    NotInitialized = 6,
    InvalidParameter = 7,
    InvalidSettings = 8,
    InvalidBusManager = 9,
    MemoryAllocationFailed = 10,
    LowLevelFailure = 11,
    NotFound = 12,
    GuidFailure = 13,
    InvalidPacketSize = 14,
    InvalidMode = 15,
    NotInFormat7 = 16,
    NotSupported = 17,
    Timeout = 18,
    BusMasterFailure = 19,
    InvalidGeneration = 20,
    LookUpTableFailure = 21,
    IidcFailure = 22,
    StrobeAccessFailed = 23,
    TriggerAccessFailed = 24,
    PropertyAccessFailed = 25,
    PropertyNotPresent = 26,
    RegisterAccessFailed = 27,
    RegisterReadFailed = 28,
    RegisterWriteFailed = 29,
    IsochFailure = 30,
    IsochAlreadyStarted = 31,
    IsochNotStarted = 32,
    IsochStartFailed = 33,
    IsochRetrieveBufferFailed = 34,
    IsochStopFailed = 35,
    IsochSyncFailed = 36,
    IsochBandwidthExceeded = 37,
    ImageConversionFailed = 38,
    ImageLibraryFailure = 39,
    BufferTooSmall = 40,
    ImageConsistencyError = 41,
    IncompatibleDriver = 42,
};

class InternalError;

/// An error type plus a shared, immutable record of where and why it was
/// reported, with the record of the error that caused it. Copies share the
/// record. The order of the virtual functions is part of the binary contract
/// with the other libraries: append, never reorder.
class QV2_API Error {
public:
    /// The uninitialised error (type Undefined).
    Error();
    Error(const Error& other);

    virtual ~Error();
    virtual Error& operator=(const Error& other);
    /// True only when both errors share one record (identity, not content).
    virtual bool operator==(const Error& other) const;
    virtual bool operator==(const ErrorType& type) const;
    virtual bool operator!=(const Error& other) const;
    virtual bool operator!=(const ErrorType& type) const;
    virtual ErrorType GetType() const;
    virtual const char* GetDescription() const;
    virtual unsigned int GetLine() const;
    virtual const char* GetFilename() const;
    /// The error that caused this one; the uninitialised error when none did.
    virtual Error GetCause() const;
    virtual const char* GetBuildDate() const;
    /// Reserved; always 0.
    virtual int CollectSupportInformation() const;
    /// Writes this error and its causes to standard error.
    virtual void PrintErrorTrace() const;

protected:
    struct Cell;  // holds the shared reference to the record
    ErrorType type_;
    Cell* cell_;

private:
    friend class InternalError;
    explicit Error(Cell* cell);
};

}  // namespace Quilvex2
