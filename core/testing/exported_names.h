// The plain C names a list of exported symbols (tests/abi/*.symbols) holds,
// for the tests that must cover every exported C function.
#pragma once

#include <fstream>
#include <set>
#include <string>

namespace Quilvex2::Testing {

/// The names in `listPath` that are plain C names: no comment, no C++
/// signature. Empty when the list cannot be read.
inline std::set<std::string> ExportedPlainNames(const char* listPath)
{
    std::ifstream list(listPath);
    std::set<std::string> names;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty() && line[0] != '#' && line.find_first_of(":( ") == std::string::npos) {
            names.insert(line);
        }
    }
    return names;
}

}  // namespace Quilvex2::Testing
