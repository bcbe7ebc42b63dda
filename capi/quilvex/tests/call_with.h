// Calls any function of the C interface with arguments made from its
// parameter types: the context under test wherever it takes a context (an
// array of that one context where it takes several), the image under test
// for an image record, an empty text, null for a callback, zeroed scratch
// memory behind every other pointer, 1 for every number (a count of one
// camera, one quadlet) and a zeroed record passed by value.
#pragma once

#include <cstdint>
#include <type_traits>

#include "quilvex2-c/context.h"
#include "quilvex2-c/image.h"

namespace capi_test {

struct Arguments {
    qv2Context context = nullptr;
    qv2Image* image = nullptr;

    template <typename T> T Make()
    {
        if constexpr (std::is_same_v<T, qv2Context>) {
            return context;
        } else if constexpr (std::is_same_v<T, qv2Context*>) {
            contexts[0] = context;
            return contexts;
        } else if constexpr (std::is_same_v<T, qv2Image*> || std::is_same_v<T, const qv2Image*>) {
            return image;
        } else if constexpr (std::is_same_v<T, const char*>) {
            return "";
        } else if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
            return nullptr;
        } else if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<T>(scratch);
        } else if constexpr (std::is_arithmetic_v<T>) {
            return T(1);
        } else {
            return T{};
        }
    }

    qv2Context contexts[1] = {};
    // Room for the largest record and a few quadlets, aligned for any of them.
    alignas(16) unsigned char scratch[16384] = {};
};

/// Whether a function of these parameter types takes a context or several.
template <typename... Parameters>
constexpr bool kTakesContext = (std::is_same_v<Parameters, qv2Context> || ...) ||
                               (std::is_same_v<Parameters, qv2Context*> || ...);

/// Calls `function` with arguments made by `arguments`; its result as a
/// number (a pointer's as its address, 0 for a record).
template <typename Result, typename... Parameters>
int64_t CallWith(Result (*function)(Parameters...), Arguments& arguments)
{
    if constexpr (std::is_void_v<Result> || std::is_class_v<Result>) {
        function(arguments.Make<Parameters>()...);
        return 0;
    } else if constexpr (std::is_pointer_v<Result>) {
        return reinterpret_cast<intptr_t>(function(arguments.Make<Parameters>()...));
    } else {
        return static_cast<int64_t>(function(arguments.Make<Parameters>()...));
    }
}

}  // namespace capi_test
