// The video C interface's own record conversion: the three option records
// into the recorder's, rules as in the core C interface's Translate. Every
// field of a C option record is converted, so the class defaults survive
// only in the reserved words, which stay zero.
#pragma once

#include "core/common/private.h"
#include "quilvex2-c/video.h"
#include "quilvex2/video.h"

/// Has no state: any object converts.
class Translate {
public:
    void ToCpp(const _qv2AVIOption* from, Quilvex2::AVIOption* to);
    void ToCpp(const _qv2MJPGOption* from, Quilvex2::MJPGOption* to);
    void ToCpp(const _qv2H264Option* from, Quilvex2::H264Option* to);
};
