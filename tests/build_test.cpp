#include <filesystem>
#include <gtest/gtest.h>

// The build places the capability database beside the executable.
TEST(Build, CapabilityDatabaseBesideExecutable) {
    auto exe = std::filesystem::path(QUORVEL_EXE);
    EXPECT_TRUE(std::filesystem::exists(exe.parent_path() / "resources" / "capabilities_win.json"));
}
