// The shared, immutable record behind an Error.
#pragma once

#include <memory>

#include "core/common/private.h"
#include "quilvex2/error.h"

namespace Quilvex2 {

class QV2_API ErrorData {
public:
    static constexpr unsigned int kTextSize = 512;  // 511 characters and the terminator

    /// Null texts are replaced by a placeholder; longer texts are cut.
    ErrorData(unsigned int line, const char* filename, const char* buildDate, ErrorType type,
              const char* description, std::shared_ptr<const ErrorData> cause);
    virtual ~ErrorData();
    ErrorData(const ErrorData&) = delete;
    ErrorData& operator=(const ErrorData&) = delete;

    ErrorType GetType() const { return type_; }
    const char* GetDescription() const { return description_; }
    unsigned int GetLine() const { return line_; }
    const char* GetFilename() const { return filename_; }
    const char* GetBuildDate() const { return buildDate_; }
    std::shared_ptr<const ErrorData> GetCause() const { return cause_; }

    /// The process-wide uninitialised record, never freed.
    static std::shared_ptr<const ErrorData> GetInvalidError();
    /// The process-wide success record, never freed.
    static std::shared_ptr<const ErrorData> GetOK();

private:
    ErrorType type_;
    unsigned int line_;
    char filename_[kTextSize];
    char description_[kTextSize];
    char buildDate_[kTextSize];
    std::shared_ptr<const ErrorData> cause_;
};

/// The deleter of references to the two process-wide records: frees nothing.
void staticErrorDeleter(const ErrorData*);

/// The text the C interface gives for an error type; "Unknown error." for
/// values outside the enumeration.
QV2_API const char* ErrorTypeText(ErrorType type);

}  // namespace Quilvex2
