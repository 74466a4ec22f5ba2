#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/host.h"
#include "service/target_printer.h"
#include "support/relocated_host.h"

namespace {

namespace fs = std::filesystem;

using quorvel::testing::TempInstallHost;

void set_env(const std::optional<std::string>& value) {
    if (value) setenv("QUORVEL_PRINTER_IP", value->c_str(), 1);
    else unsetenv("QUORVEL_PRINTER_IP");
}

TEST(TargetPrinter, EnvironmentThenFile) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> file;
        std::string expected;
    };
    const Case cases[] = {
        {"env with blanks wins over file", " 10.0.0.5 \t", "192.168.1.9", "10.0.0.5"},
        {"env of Unicode spaces", "\xC2\xA0" "10.0.0.7" "\xE3\x80\x80", std::nullopt, "10.0.0.7"},
        {"blank env counts as unset", " \t\n", "192.168.1.9\r\n", "192.168.1.9"},
        {"empty env counts as unset", "", "192.168.1.9", "192.168.1.9"},
        {"nothing configured", std::nullopt, std::nullopt, ""},
        {"empty file", std::nullopt, "", ""},
        {"white space only", std::nullopt, " \t\r\n\v\f \xE2\x80\xA8", ""},
        {"CR LF line end", std::nullopt, "192.168.1.9\r\n", "192.168.1.9"},
        {"two lines keep their break", std::nullopt, "10.0.0.1\r\n10.0.0.2\r\n", "10.0.0.1\n10.0.0.2"},
        {"lone CR reads as LF", std::nullopt, "a\rb", "a\nb"},
        {"inner blanks stay", std::nullopt, "  printer one \n", "printer one"},
        {"byte-order mark stays", std::nullopt, "\xEF\xBB\xBF" "10.0.0.3\n", "\xEF\xBB\xBF" "10.0.0.3"},
        {"NBSP and ideographic space strip", std::nullopt, "\xC2\xA0" "10.0.0.4" "\xE3\x80\x80", "10.0.0.4"},
        {"zero-width space is no white space", std::nullopt, "10.0.0.4" "\xE2\x80\x8B", "10.0.0.4" "\xE2\x80\x8B"},
        {"not UTF-8", std::nullopt, "\xFF\xFE" "10.0.0.5", ""},
        {"overlong form", std::nullopt, "10.0.0.5\xC0\xAF", ""},
        {"encoded surrogate", std::nullopt, "10.0.0.5\xED\xA0\x80", ""},
        {"cut multibyte character", std::nullopt, "10.0.0.5\xE3\x80", ""},
        {"non-ASCII host name kept", std::nullopt, "dr\xC3\xBC" "cker\n", "dr\xC3\xBC" "cker"},
    };
    for (const auto& c : cases) {
        TempInstallHost host;
        set_env(c.env);
        if (c.file) host.write("printer_ip.txt", *c.file);
        EXPECT_EQ(quorvel::target_printer_ip(), c.expected) << c.name;
    }
    unsetenv("QUORVEL_PRINTER_IP");
}

TEST(TargetPrinter, FileIsReadAfreshAtEveryCall) {
    TempInstallHost host;
    unsetenv("QUORVEL_PRINTER_IP");
    host.write("printer_ip.txt", "10.0.0.1\n");
    EXPECT_EQ(quorvel::target_printer_ip(), "10.0.0.1");
    host.write("printer_ip.txt", "10.0.0.2\n");
    EXPECT_EQ(quorvel::target_printer_ip(), "10.0.0.2");
    fs::remove(host.dir / "printer_ip.txt");
    EXPECT_EQ(quorvel::target_printer_ip(), "");
}

TEST(TargetPrinter, UnreadableFileGivesEmptyText) {
    TempInstallHost host;
    unsetenv("QUORVEL_PRINTER_IP");
    fs::create_directory(host.dir / "printer_ip.txt");
    EXPECT_EQ(quorvel::target_printer_ip(), "");
}

}  // namespace
