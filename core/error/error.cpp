/*
 * Implements errors as small handles on shared, immutable records. An InternalError formats a
 * report into a new ErrorData, or refers to one of the two process-wide records, and converts to
 * an Error that holds the same record. Each handle owns a heap cell with one shared_ptr, so a copy
 * adds a reference instead of copying texts, and a cause lives as long as an error that names it.
 * Accessors go through the cell to the record, and GetCause steps down the chain until it reaches
 * the uninitialised record.
 */
#include "quilvex2/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/error/error_data.h"
#include "core/error/internal_error.h"

namespace Quilvex2 {

namespace {

// Taking the array by reference keeps its size known, so sizeof gives 512 and not the size of a
// pointer. snprintf cuts a longer text to 511 characters and writes the terminator.
void CopyText(char (&field)[ErrorData::kTextSize], const char* text, const char* placeholder)
{
    std::snprintf(field, sizeof(field), "%s", text != nullptr ? text : placeholder);
}

// The two process-wide records are built on first use, which also covers
// static initialisers of other units that report before this unit's own
// initialisers have run, and are never freed through a reference.
const ErrorData& InvalidRecord()
{
    static const ErrorData record(0xFFFFFFFFu, "Unknown file", "Unknown build date",
                                  ErrorType::Undefined, "This is an uninitialized error.", nullptr);
    return record;
}

const ErrorData& OkRecord()
{
    static const ErrorData record(0xFFFFFFFFu, "Unknown file", "Unknown build date", ErrorType::Ok,
                                  "Ok.", nullptr);
    return record;
}

// Build both at load, before any thread of the library runs.
[[maybe_unused]] const bool s_recordsBuilt = (InvalidRecord(), OkRecord(), true);

}  // namespace

void staticErrorDeleter(const ErrorData*)
{}

ErrorData::ErrorData(unsigned int line, const char* filename, const char* buildDate, ErrorType type,
                     const char* description, std::shared_ptr<const ErrorData> cause)
    : type_(type), line_(line), cause_(std::move(cause))
{
    CopyText(filename_, filename, "<< No filename given. >>");
    CopyText(description_, description, "<< No description given. >>");
    CopyText(buildDate_, buildDate, "<< No build date given. >>");
}

ErrorData::~ErrorData() = default;

std::shared_ptr<const ErrorData> ErrorData::GetInvalidError()
{
    // The empty deleter lets a shared_ptr refer to a static object, on which the default one would
    // call delete. Each call starts a new reference count, but the address is the same, so errors
    // holding it compare equal.
    return std::shared_ptr<const ErrorData>(&InvalidRecord(), staticErrorDeleter);
}

std::shared_ptr<const ErrorData> ErrorData::GetOK()
{
    return std::shared_ptr<const ErrorData>(&OkRecord(), staticErrorDeleter);
}

const char* ErrorTypeText(ErrorType type)
{
    // Indexed by value minus the first enumerator, so the order must follow the enumeration
    // without gaps. Undefined is -1 and takes index 0; 18 takes index 19, "Timeout error." The 44
    // texts cover -1 to 42.
    static const char* const kTexts[] = {
        "Undefined.",
        "Function returned with no errors.",
        "General failure.",
        "Function has not been implemented.",
        "Could not connect to Bus Manager.",
        "Camera has not been connected.",
        "Initialization failed.",
        "Camera has not been initialized.",
        "Parameter passed to function is invalid.",
        "Setting set to camera is invalid.",
        "Invalid BusManager object.",
        "Could not allocate memory.",
        "Low level error.",
        "could not find device.",
        "GUID failure.",
        "Packet size set to camera is invalid.",
        "Invalid mode has been passed to function.",
        "Error due to not being in format7.",
        "This feature is unsupported.",
        "Timeout error.",
        "Bus Master Failure.",
        "Invalid generation error.",
        "Look up table failure.",
        "IIDC failure.",
        "Accessing strobe failure.",
        "Accessing trigger failed.",
        "Accessing properties failed.",
        "Property not present.",
        "Accessing a register failed.",
        "Reading register failed.",
        "Writing register failed.",
        "Isoch failure.",
        "Isochronous transfer has already been started.",
        "Isochronous transfer has not been started.",
        "Isochronous start failed.",
        "Isochronous retrieve buffer failed.",
        "Isochronous stop failed.",
        "Isochronous image synchronization failed.",
        "Isochronous bandwidth exceeded.",
        "Image conversion failed.",
        "Image library failure.",
        "Buffer is too small.",
        "Image consistency error.",
        "Incompatible driver error.",
    };
    // Compared before the shift to an index: any int32 value may come in
    // (through the C interface), and the largest would overflow.
    const int32_t value = static_cast<int32_t>(type);
    constexpr int32_t kFirst = static_cast<int32_t>(ErrorType::Undefined);
    constexpr int32_t kCount = sizeof(kTexts) / sizeof(kTexts[0]);
    if (value < kFirst || value >= kFirst + kCount) {
        return "Unknown error.";
    }
    return kTexts[value - kFirst];
}

// ---------------------------------------------------------------------------
// Error

struct Error::Cell {
    // Must not be null: the constructors fill it, and the accessors dereference it without a
    // check.
    std::shared_ptr<const ErrorData> record;
};

Error::Error() : type_(ErrorType::Undefined), cell_(new Cell{ErrorData::GetInvalidError()})
{}

Error::Error(const Error& other) : type_(other.type_), cell_(new Cell{other.cell_->record})
{}

// Takes ownership of the cell, which must come from new and already hold a record, since the type
// is read from it here.
Error::Error(Cell* cell) : type_(cell->record->GetType()), cell_(cell)
{}

Error::~Error()
{
    delete cell_;
}

Error& Error::operator=(const Error& other)
{
    if (this != &other) {
        // Only the reference inside the cell changes; the cell stays with this object until the
        // destructor. The old record is freed here if this was its last reference.
        cell_->record = other.cell_->record;
        type_ = cell_->record->GetType();
    }
    return *this;
}

bool Error::operator==(const Error& other) const
{
    // Compares addresses, so two reports with the same type and text differ, while copies of one
    // report are equal.
    return cell_->record.get() == other.cell_->record.get();
}

bool Error::operator==(const ErrorType& type) const
{
    return GetType() == type;
}

bool Error::operator!=(const Error& other) const
{
    return !(*this == other);
}

bool Error::operator!=(const ErrorType& type) const
{
    return !(*this == type);
}

ErrorType Error::GetType() const
{
    return cell_->record->GetType();
}

// The pointer leads into the record, not into this object, so it stays valid while some error or
// cause chain still holds that record.
const char* Error::GetDescription() const
{
    return cell_->record->GetDescription();
}

unsigned int Error::GetLine() const
{
    return cell_->record->GetLine();
}

const char* Error::GetFilename() const
{
    return cell_->record->GetFilename();
}

Error Error::GetCause() const
{
    std::shared_ptr<const ErrorData> cause = cell_->record->GetCause();
    // A missing cause becomes the uninitialised error, so calls can be chained past the end: that
    // record has no cause either and yields itself again.
    if (!cause) {
        return Error();
    }
    return Error(new Cell{std::move(cause)});
}

const char* Error::GetBuildDate() const
{
    return cell_->record->GetBuildDate();
}

int Error::CollectSupportInformation() const
{
    return 0;
}

void Error::PrintErrorTrace() const
{
    if (stderr == nullptr) {
        return;
    }
    std::fprintf(stderr, "Error Trace:\nSource: %s(%u) Built: %s - %s\n", GetFilename(), GetLine(),
                 GetBuildDate(), GetDescription());
    for (Error cause = GetCause(); cause.GetType() != ErrorType::Undefined;
         cause = cause.GetCause()) {
        std::fprintf(stderr, "+-> From: %s(%d) Built: %s - %s\n", cause.GetFilename(),
                     static_cast<int>(cause.GetLine()), cause.GetBuildDate(),
                     cause.GetDescription());
    }
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// InternalError

struct InternalError::Cell {
    std::shared_ptr<const ErrorData> record;
};

namespace {

std::shared_ptr<const ErrorData> MakeRecord(int line, const char* file, const char* buildDate,
                                            const char* buildTime, ErrorType type,
                                            std::shared_ptr<const ErrorData> cause,
                                            const char* format, va_list args)
{
    char build[ErrorData::kTextSize];
    std::snprintf(build, sizeof(build), "%s %s", buildDate != nullptr ? buildDate : "",
                  buildTime != nullptr ? buildTime : "");
    char description[ErrorData::kTextSize];
    // Stays null without a format, which makes the ErrorData constructor fill in its placeholder
    // for a missing description.
    const char* text = nullptr;
    if (format != nullptr) {
        std::vsnprintf(description, sizeof(description), format, args);
        text = description;
    }
    return std::make_shared<const ErrorData>(static_cast<unsigned int>(line), file, build, type,
                                             text, std::move(cause));
}

}  // namespace

InternalError::InternalError() : cell_(new Cell{ErrorData::GetInvalidError()})
{}

InternalError::InternalError(ErrorType type)
    : cell_(new Cell{type == ErrorType::Ok ? ErrorData::GetOK() : ErrorData::GetInvalidError()})
{}

InternalError::InternalError(int line, const char* file, const char* buildDate,
                             const char* buildTime, ErrorType type, const char* format, ...)
    : cell_(new Cell{ErrorData::GetInvalidError()})
{
    va_list args;
    va_start(args, format);
    // MakeRecord reads the arguments, but va_start and va_end must stay paired in this function.
    // The new record replaces the uninitialised one set above.
    cell_->record = MakeRecord(line, file, buildDate, buildTime, type, nullptr, format, args);
    va_end(args);
}

InternalError::InternalError(int line, const char* file, const char* buildDate,
                             const char* buildTime, ErrorType type, const InternalError& cause,
                             const char* format, ...)
    : cell_(new Cell{ErrorData::GetInvalidError()})
{
    va_list args;
    va_start(args, format);
    // The new record gets its own reference to the cause, so the cause's handle may be destroyed
    // once this returns.
    cell_->record =
        MakeRecord(line, file, buildDate, buildTime, type, cause.cell_->record, format, args);
    va_end(args);
}

InternalError::InternalError(const Error& error) : cell_(new Cell{error.cell_->record})
{}

InternalError::InternalError(const InternalError& other) : cell_(new Cell{other.cell_->record})
{}

InternalError& InternalError::operator=(const InternalError& other)
{
    if (this != &other) {
        cell_->record = other.cell_->record;
    }
    return *this;
}

InternalError::~InternalError()
{
    delete cell_;
}

InternalError::operator Error() const
{
    // Error and InternalError each delete their own cell, so the conversion shares the record but
    // needs a new cell. The result compares equal to other errors holding that record.
    return Error(new Error::Cell{cell_->record});
}

// Refers to the field inside the cell, so it follows later assignments and dangles once this
// object is gone. Copy the shared_ptr to keep the record.
const std::shared_ptr<const ErrorData>& InternalError::Record() const
{
    return cell_->record;
}

}  // namespace Quilvex2
