#include "version.hpp"

#include <CLI/Version.hpp>
#include <gmp.h>
#include <mpfr.h>

namespace explore {

// The commit of the tree this build was made from, "-dirty" when it had changes (build_commit.cmake).
extern const char build_commit[];

std::string version_text()
{
    // The commit is taken at every build, the rest of the build's facts at configure time
    // (explore/CMakeLists.txt).
    return std::string("explore ") + EXPLORE_VERSION + " (commit " + build_commit + ")\n" +
           "compiler: " + EXPLORE_COMPILER + "\n" + "floating point: " + EXPLORE_FP_OPTIONS + "\n" +
           "compiler flags: " + EXPLORE_CXX_FLAGS + "\n" + "GMP " + gmp_version + ", MPFR " + mpfr_get_version() +
           ", CLI11 " + CLI11_VERSION + "\n";
}

}  // namespace explore
