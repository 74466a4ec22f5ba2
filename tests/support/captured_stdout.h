// Standard output captured by GoogleTest, once the lines queued for it have
// been written: diagnostic lines go out on a writer thread of their own.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/stdout_lines.h"

namespace quorvel::testing {

inline std::string captured_stdout() {
    EXPECT_TRUE(drain_stdout_lines(std::chrono::seconds(10))) << "standard output did not take the queued lines";
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace quorvel::testing
