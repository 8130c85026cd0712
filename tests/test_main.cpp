// The main of every test binary: the IEEE default floating-point environment, then the tests.
#include "series.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    use_default_fp_environment();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
