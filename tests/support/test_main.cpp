// Shared main for test programs that need no Qt application object.
#include <gtest/gtest.h>

#include "support/temp_data_dir.h"

int main(int argc, char** argv) {
    vltest::setDefaultTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
