// Building errors inside the libraries.
//
//   return QV2_ERROR(ErrorType::InvalidParameter, "The destination image pointer was NULL.");
//   return QV2_ERROR_CAUSE(ErrorType::Failed, callee, "Could not start %u.", n);
//   return InternalError(ErrorType::Ok);
//
// The name an error records as its source is the reporting unit's name, set
// once per .cpp before the first report:
//   static constexpr char kErrorSource[] = "ImageConverter";
#pragma once

#include <memory>

#include "core/common/private.h"
#include "core/error/error_data.h"
#include "quilvex2/error.h"

namespace Quilvex2 {

class QV2_API InternalError {
public:
    /// Shares the uninitialised record.
    InternalError();
    /// The success form: Ok shares the success record; any other value keeps
    /// the uninitialised record.
    explicit InternalError(ErrorType type);
    /// A new record with no cause; `format` is printf-style.
    InternalError(int line, const char* file, const char* buildDate, const char* buildTime,
                  ErrorType type, const char* format, ...) __attribute__((format(printf, 7, 8)));
    /// A new record caused by the record that `cause` holds.
    InternalError(int line, const char* file, const char* buildDate, const char* buildTime,
                  ErrorType type, const InternalError& cause, const char* format, ...)
        __attribute__((format(printf, 8, 9)));
    /// Shares the error's record, so that it can become a cause.
    InternalError(const Error& error);  // NOLINT: implicit on purpose
    InternalError(const InternalError& other);
    InternalError& operator=(const InternalError& other);
    virtual ~InternalError();

    operator Error() const;  // NOLINT: implicit on purpose

    const std::shared_ptr<const ErrorData>& Record() const;

private:
    struct Cell;
    Cell* cell_;
};

}  // namespace Quilvex2

#define QV2_ERROR(type, ...)                                                                       \
    ::Quilvex2::InternalError(__LINE__, kErrorSource, __DATE__, __TIME__, type, __VA_ARGS__)
#define QV2_ERROR_CAUSE(type, cause, ...)                                                          \
    ::Quilvex2::InternalError(__LINE__, kErrorSource, __DATE__, __TIME__, type,                    \
                              ::Quilvex2::InternalError(cause), __VA_ARGS__)
/// A callee's failure passed up unchanged in type and text, with the callee as
/// the cause: the trace gains this call site.
#define QV2_ERROR_WRAP(cause)                                                                      \
    QV2_ERROR_CAUSE((cause).GetType(), cause, "%s", (cause).GetDescription())
