// A count with its noun in the right number, for the command's messages: "1 directory",
// "2 directories".
#pragma once

#include <cstdint>
#include <string>

namespace cli {

inline std::string Counted(uint64_t nCount, const char* pszOne, const char* pszMany)
{
    return std::to_string(nCount) + " " + (nCount == 1 ? pszOne : pszMany);
}

}  // namespace cli
