/*
 * Copies C video option records field by field into the recorder's records without range checks;
 * both pointers are dereferenced at once, so neither may be null.
 */
#include "capi/video/video_translate.h"

void Translate::ToCpp(const _qv2AVIOption* from, Quilvex2::AVIOption* to)
{
    to->frameRate = from->frameRate;
}

void Translate::ToCpp(const _qv2MJPGOption* from, Quilvex2::MJPGOption* to)
{
    to->frameRate = from->frameRate;
    to->quality = from->quality;
}

void Translate::ToCpp(const _qv2H264Option* from, Quilvex2::H264Option* to)
{
    to->frameRate = from->frameRate;
    to->width = from->width;
    to->height = from->height;
    to->bitrate = from->bitrate;
}
