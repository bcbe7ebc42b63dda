// Symbol visibility of the shipped libraries: everything is hidden unless
// marked QV2_API.
#pragma once

#define QV2_API __attribute__((visibility("default")))
