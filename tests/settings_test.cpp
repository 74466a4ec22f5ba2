#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/errors.h"
#include "base/settings.h"
#include "support/install_dir.h"

namespace {

using quorvel::testing::InstallDir;
using quorvel::testing::run_exe;

TEST(Settings, WholeNumbersAcceptedAsWritten) {
    struct Case { const char* text; int value; };
    const Case cases[] = {
        {"9000", 9000}, {" 9000 ", 9000}, {"\t8443\n", 8443}, {"+9000", 9000},
        {"-1", -1},     {"0", 0},         {"70000", 70000},    {"007", 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quorvel::parse_int_setting(c.text, "QUORVEL_PORT"), c.value) << "'" << c.text << "'";
}

TEST(Settings, AnythingElseIsAValueErrorNamingTheText) {
    for (const char* text : {"", " ", "84a3", "8443.0", "+", "--1", "+-1", "1 2", "0x10", "1e3",
                             "99999999999"}) {
        try {
            quorvel::parse_int_setting(text, "QUORVEL_PORT");
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const quorvel::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("QUORVEL_PORT"), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("'" + std::string(text) + "'"), std::string::npos) << e.what();
        }
    }
}

// A bad port stops the program before anything else: an error report on
// standard error, status 1, no log, no crash log, no console hiding or prompt.
TEST(Settings, BadPortStopsAtLoad) {
    for (const char* value : {"", "84a3", "8443.0", "  "}) {
        for (const char* flag : {"", "--service"}) {
            InstallDir dir;
            std::vector<std::string> args;
            if (*flag) args.push_back(flag);
            auto r = run_exe(dir, args, {{"QUORVEL_PORT", value}});
            SCOPED_TRACE(std::string("QUORVEL_PORT='") + value + "' " + flag);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("ValueError: QUORVEL_PORT is not a whole number: '") + value + "'\n");
            EXPECT_FALSE(std::filesystem::exists(dir.file("quorvel.log")));
            EXPECT_FALSE(std::filesystem::exists(dir.file("crash.log")));
        }
    }
}

TEST(Settings, PortReachesTheBanner) {
    struct Case { std::optional<std::string> value; const char* shown; };
    const Case cases[] = {
        {std::nullopt, "port=8443"}, {" 9000 ", "port=9000"}, {"0", "port=0"}, {"70000", "port=70000"},
    };
    for (const auto& c : cases) {
        InstallDir dir;
        auto r = run_exe(dir, {"--uninstall"}, {{"QUORVEL_PORT", c.value}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(dir.read("quorvel.log").find(std::string("  frozen=True  admin=False  ") + c.shown + "\n"),
                  std::string::npos)
            << c.shown;
    }
}

}  // namespace
