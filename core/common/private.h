// Included by every internal header, of the libraries and of the updater
// programs alike: compiles only where QV2_BUILDING_LIBRARY is defined, which
// the build sets for the libraries, the programs, their tests, fuzzers and
// benchmarks, and for nothing that uses the public headers alone. A public
// header that reaches an internal one fails here, at once.
#pragma once

#ifndef QV2_BUILDING_LIBRARY
#error "Internal header of Quilvex2: include only the headers under include/"
#endif
