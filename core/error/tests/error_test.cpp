/*
 * Checks how errors are built, shared, compared, chained and printed. Most tests create a report
 * through the QV2_ERROR macros, let it convert to an Error, and read it back through the public
 * accessors; a few construct ErrorData directly to reach null and overlong texts. The trace tests
 * compare captured stderr with text assembled from the same __LINE__, __DATE__ and __TIME__ values
 * that the macros record. The last tests pin the type texts and the virtual table order that other
 * libraries depend on.
 */
#include "quilvex2/error.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/error/error_data.h"
#include "core/error/internal_error.h"
#include "core/error/tests/error_type_texts.h"
#include "core/testing/vtable_slot.h"

namespace Quilvex2 {
namespace {

// The macros use this name unqualified, so it must be visible wherever they expand. It comes back
// from GetFilename in place of a real path.
static constexpr char kErrorSource[] = "ErrorTest";

Error Fail(ErrorType type, const char* message)
{
    // The message goes through "%s" so that a percent sign in it is not read as a conversion.
    // Errors made here all record this line, not the caller's.
    return QV2_ERROR(type, "%s", message);
}

TEST(Error, DefaultIsTheUninitialisedRecord)
{
    Error error;
    EXPECT_EQ(error.GetType(), ErrorType::Undefined);
    EXPECT_STREQ(error.GetDescription(), "This is an uninitialized error.");
    EXPECT_STREQ(error.GetFilename(), "Unknown file");
    EXPECT_STREQ(error.GetBuildDate(), "Unknown build date");
    EXPECT_EQ(error.GetLine(), 0xFFFFFFFFu);
    EXPECT_EQ(error.GetCause().GetType(), ErrorType::Undefined);
    EXPECT_EQ(error.GetCause(), Error());  // the same shared record
    EXPECT_EQ(error.CollectSupportInformation(), 0);
}

TEST(Error, ComparesByIdentityOrByType)
{
    const Error ok1 = InternalError(ErrorType::Ok);
    const Error ok2 = InternalError(ErrorType::Ok);
    EXPECT_TRUE(ok1 == ok2);
    EXPECT_FALSE(ok1 != ok2);
    EXPECT_TRUE(ok1 == ErrorType::Ok);

    // Type, text, source and line all match, so only the separate records can make these two
    // differ.
    const Error a = Fail(ErrorType::Timeout, "same");
    const Error b = Fail(ErrorType::Timeout, "same");
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a == ErrorType::Timeout);
    EXPECT_TRUE(b == ErrorType::Timeout);
    EXPECT_TRUE(a != ErrorType::Ok);

    // A report of type Ok with a record of its own: success by type, not by identity.
    const Error ownOk = QV2_ERROR(ErrorType::Ok, "fine");
    EXPECT_TRUE(ownOk == ErrorType::Ok);
    EXPECT_TRUE(ownOk != ok1);
}

TEST(Error, CopiesAndAssignmentsShareTheRecord)
{
    Error a = Fail(ErrorType::Failed, "x");
    Error b(a);
    EXPECT_TRUE(a == b);
    Error c;
    c = a;
    EXPECT_TRUE(c == a);
    EXPECT_EQ(c.GetType(), ErrorType::Failed);
    c = c;  // self-assignment keeps the record
    EXPECT_TRUE(c == a);
}

TEST(Error, SuccessFormWithOtherTypesIsUninitialised)
{
    // Without a line and a text there is nothing to record, so a bare Failed does not survive: the
    // type reads back as Undefined.
    EXPECT_EQ(Error(InternalError(ErrorType::Failed)).GetType(), ErrorType::Undefined);
    EXPECT_EQ(Error(InternalError()).GetType(), ErrorType::Undefined);
}

TEST(Error, RecordsSourceLineBuildAndFormattedMessage)
{
    // The report must stay on the very next line; a line put between the two makes the expected
    // number wrong.
    const int line = __LINE__ + 1;
    const Error error = QV2_ERROR(ErrorType::InvalidParameter, "Value %d of %s.", 42, "x");
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(), "Value 42 of x.");
    EXPECT_STREQ(error.GetFilename(), "ErrorTest");
    EXPECT_EQ(error.GetLine(), static_cast<unsigned int>(line));
    EXPECT_EQ(std::string(error.GetBuildDate()), std::string(__DATE__) + " " + __TIME__);
}

TEST(Error, LongTextsAreCutTo511Characters)
{
    const std::string longText(600, 'a');
    // The 600 characters are already cut to 511 while the message is formatted, before the record
    // copies them.
    const Error error = QV2_ERROR(ErrorType::Failed, "%s", longText.c_str());
    EXPECT_EQ(std::strlen(error.GetDescription()), 511u);

    // Built directly, without the formatting step, so here the record's own copy does the cutting.
    // The null build date and description must be accepted too.
    ErrorData data(1, longText.c_str(), nullptr, ErrorType::Failed, nullptr, nullptr);
    EXPECT_EQ(std::strlen(data.GetFilename()), 511u);
}

TEST(Error, NullTextsGetTheirOwnPlaceholders)
{
    ErrorData noFile(1, nullptr, "b", ErrorType::Failed, "d", nullptr);
    EXPECT_STREQ(noFile.GetFilename(), "<< No filename given. >>");
    EXPECT_STREQ(noFile.GetDescription(), "d");
    // Two nulls in one record show that each field gets its own placeholder, and the file name
    // given stays untouched.
    ErrorData noText(1, "f", nullptr, ErrorType::Failed, nullptr, nullptr);
    EXPECT_STREQ(noText.GetDescription(), "<< No description given. >>");
    EXPECT_STREQ(noText.GetBuildDate(), "<< No build date given. >>");
    EXPECT_STREQ(noText.GetFilename(), "f");
}

TEST(Error, CauseChainIsKept)
{
    const Error inner = Fail(ErrorType::RegisterReadFailed, "inner");
    // The macro wraps the cause in an InternalError that shares its record, which is why the
    // identity checks below hold and not just the text ones.
    const Error middle = QV2_ERROR_CAUSE(ErrorType::Failed, inner, "middle");
    const Error outer = QV2_ERROR_CAUSE(middle.GetType(), middle, "outer");
    EXPECT_STREQ(outer.GetCause().GetDescription(), "middle");
    EXPECT_TRUE(outer.GetCause() == middle);
    EXPECT_TRUE(outer.GetCause().GetCause() == inner);
    // Three steps from outer pass middle and inner and run off the end, which gives the
    // uninitialised error.
    EXPECT_EQ(outer.GetCause().GetCause().GetCause().GetType(), ErrorType::Undefined);
}

TEST(Error, CausesOutliveTheirBuilders)
{
    Error outer;
    {
        const Error inner = Fail(ErrorType::Timeout, "gone");
        // After this block the only reference to the inner record is the one inside the outer
        // record.
        outer = QV2_ERROR_CAUSE(ErrorType::Failed, inner, "kept");
    }
    EXPECT_STREQ(outer.GetCause().GetDescription(), "gone");
}

std::string CaptureTrace(const Error& error)
{
    // Capturing starts before the print and ends when the text is fetched, so the two calls must
    // stay paired around it.
    testing::internal::CaptureStderr();
    error.PrintErrorTrace();
    return testing::internal::GetCapturedStderr();
}

TEST(ErrorTrace, SuccessPrintsTheHeadLineOnly)
{
    EXPECT_EQ(CaptureTrace(InternalError(ErrorType::Ok)),
              "Error Trace:\nSource: Unknown file(4294967295) Built: Unknown build date - Ok.\n");
}

TEST(ErrorTrace, PrintsEveryCauseInnermostLast)
{
    const std::string build = std::string(__DATE__) + " " + __TIME__;
    // Each number is taken one line above its report, so these pairs must stay adjacent.
    const int innerLine = __LINE__ + 1;
    const Error inner = QV2_ERROR(ErrorType::Timeout, "inner");
    const int middleLine = __LINE__ + 1;
    const Error middle = QV2_ERROR_CAUSE(ErrorType::Failed, inner, "middle");
    const int outerLine = __LINE__ + 1;
    const Error outer = QV2_ERROR_CAUSE(ErrorType::Failed, middle, "outer %u", 3u);

    const std::string expected = "Error Trace:\nSource: ErrorTest(" + std::to_string(outerLine) +
                                 ") Built: " + build + " - outer 3\n" + "+-> From: ErrorTest(" +
                                 std::to_string(middleLine) + ") Built: " + build + " - middle\n" +
                                 "+-> From: ErrorTest(" + std::to_string(innerLine) +
                                 ") Built: " + build + " - inner\n";
    EXPECT_EQ(CaptureTrace(outer), expected);
}

TEST(ErrorTrace, SuccessCausePrintsWithSignedLine)
{
    // The success record ends no chain, as only Undefined does, so it is printed as a cause with
    // its line converted to int, -1.
    const Error error = QV2_ERROR_CAUSE(ErrorType::Failed, InternalError(ErrorType::Ok), "top");
    const std::string trace = CaptureTrace(error);
    EXPECT_NE(trace.find("+-> From: Unknown file(-1) Built: Unknown build date - Ok.\n"),
              std::string::npos)
        << trace;
    // The first and last match are at the same place, so there is exactly one cause line, given
    // that the check above found one.
    EXPECT_EQ(trace.find("+-> From:"), trace.rfind("+-> From:"));
}

TEST(ErrorType, EveryTypeHasItsText)
{
    for (const ErrorTexts::Row& row : ErrorTexts::kRows) {
        // Adds the numeric value to a failure message, which would otherwise show only the two
        // texts.
        SCOPED_TRACE(row.value);
        EXPECT_STREQ(ErrorTypeText(static_cast<ErrorType>(row.value)), row.text);
    }
}

// The other libraries and the C interface call Error through its table: the
// slot of each operation is fixed.
TEST(Error, VirtualSlotOrderIsFixed)
{
    using test_support::VirtualSlot;
    // The casts pick one overload of each operator. Counting from 2 fits the Itanium C++ ABI,
    // where a virtual destructor takes two entries. A virtual method added or moved ahead of
    // PrintErrorTrace shifts the slots after it, and callers built against the old order would
    // then reach the wrong method.
    EXPECT_EQ(VirtualSlot(static_cast<Error& (Error::*)(const Error&)>(&Error::operator=)), 2);
    EXPECT_EQ(VirtualSlot(static_cast<bool (Error::*)(const Error&) const>(&Error::operator==)), 3);
    EXPECT_EQ(VirtualSlot(static_cast<bool (Error::*)(const ErrorType&) const>(&Error::operator==)),
              4);
    EXPECT_EQ(VirtualSlot(static_cast<bool (Error::*)(const Error&) const>(&Error::operator!=)), 5);
    EXPECT_EQ(VirtualSlot(static_cast<bool (Error::*)(const ErrorType&) const>(&Error::operator!=)),
              6);
    EXPECT_EQ(VirtualSlot(&Error::GetType), 7);
    EXPECT_EQ(VirtualSlot(&Error::GetDescription), 8);
    EXPECT_EQ(VirtualSlot(&Error::GetLine), 9);
    EXPECT_EQ(VirtualSlot(&Error::GetFilename), 10);
    EXPECT_EQ(VirtualSlot(&Error::GetCause), 11);
    EXPECT_EQ(VirtualSlot(&Error::GetBuildDate), 12);
    EXPECT_EQ(VirtualSlot(&Error::CollectSupportInformation), 13);
    EXPECT_EQ(VirtualSlot(&Error::PrintErrorTrace), 14);
}

}  // namespace
}  // namespace Quilvex2
