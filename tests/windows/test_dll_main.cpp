// The entry of a test suite built as a DLL (see CMakeLists.txt): run_test_dll
// loads the DLL and calls this with its own command line.
#include <gtest/gtest.h>

extern "C" __declspec(dllexport) int pinprintRunTests(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
