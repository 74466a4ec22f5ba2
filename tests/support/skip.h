// Skipping a test that cannot run on this machine (a tool, a privilege or a
// kernel feature is missing). On a developer's machine that is a skip; under
// CI (CI=true) it is a failure, so that a missing tool never passes for a pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvel::testing {

inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace quorvel::testing

// Use as a statement: QUORVEL_SKIP("needs curl"); it returns from the test.
#define QUORVEL_SKIP(reason)                                                                    \
    do {                                                                                        \
        const std::string quorvel_skip_reason_ = (reason);                                      \
        if (::quorvel::testing::under_ci()) {                                                   \
            GTEST_FAIL() << "cannot run here (" << quorvel_skip_reason_                         \
                         << "), and under CI=true a skip is a failure";                         \
        } else {                                                                                \
            GTEST_SKIP() << quorvel_skip_reason_;                                               \
        }                                                                                       \
    } while (0)
