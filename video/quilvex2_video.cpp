/*
 * Forwards the recorder's public calls to one AVIWriter kept in a private Cell. The constructor
 * makes both; after a failed allocation the object still exists, and the calls that return an
 * Error answer InitFailed instead of forwarding. Otherwise the writer's own Error goes back
 * unchanged, so file state, argument checks and frame handling are the writer's.
 */
#include <new>

#include "core/error/internal_error.h"
#include "quilvex2/video.h"
#include "video/avi_writer.h"

namespace Quilvex2 {
namespace {
constexpr const char* kErrorSource = "Quilvex2Video";
}  // namespace

struct Quilvex2Video::Cell {
    std::unique_ptr<AVIWriter> writer;
};

Quilvex2Video::Quilvex2Video()
{
    // No exception crosses the interface: without its writer the recorder
    // answers every call with an initialisation error.
    try {
        // The cell is stored before its writer is made, so a failure of the second allocation
        // leaves cell_ set and writer null: the methods have to test both.
        cell_ = std::make_unique<Cell>();
        cell_->writer = std::make_unique<AVIWriter>();
    } catch (const std::bad_alloc&) {
    }
}

Quilvex2Video::~Quilvex2Video() = default;

Error Quilvex2Video::Open(const char* fileName, AVIOption* option)
{
    if (!cell_ || !cell_->writer) {
        return QV2_ERROR(ErrorType::InitFailed, "Could not initialize AVI file.");
    }
    return cell_->writer->Open(fileName, option);
}

Error Quilvex2Video::Open(const char* fileName, MJPGOption* option)
{
    if (!cell_ || !cell_->writer) {
        return QV2_ERROR(ErrorType::InitFailed, "Could not initialize AVI file.");
    }
    return cell_->writer->Open(fileName, option);
}

Error Quilvex2Video::Open(const char* fileName, H264Option* option)
{
    if (!cell_ || !cell_->writer) {
        return QV2_ERROR(ErrorType::InitFailed, "Could not initialize AVI file.");
    }
    return cell_->writer->Open(fileName, option);
}

Error Quilvex2Video::Append(Image* image)
{
    if (!cell_ || !cell_->writer) {
        return QV2_ERROR(ErrorType::InitFailed, "AVI file has not been initialized.");
    }
    return cell_->writer->Append(image);
}

Error Quilvex2Video::Close()
{
    if (!cell_ || !cell_->writer) {
        return QV2_ERROR(ErrorType::InitFailed, "AVI file has not been initialized.");
    }
    return cell_->writer->Close();
}

void Quilvex2Video::SetMaximumFileSize(unsigned int size)
{
    // There is no Error to return, so without a writer the limit is dropped silently.
    if (cell_ && cell_->writer) {
        cell_->writer->SetMaxFileSize(size);
    }
}

}  // namespace Quilvex2
