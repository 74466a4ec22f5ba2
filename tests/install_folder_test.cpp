// The executable installed in a folder whose name is not ASCII, as a shop
// PC's folders often are: everything it writes lands in that very folder and
// nothing appears beside it; the server runs over TLS and prints from there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/epos_fixtures.h"
#include "support/fake_printer.h"
#include "support/http_client.h"
#include "support/install_dir.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::FakePrinter;
using quorvel::testing::http_request;
using quorvel::testing::InstallDir;
using quorvel::testing::log_messages;
using quorvel::testing::run_exe;
using quorvel::testing::ServerProcess;
using quorvel::testing::to_hex;
using ::testing::Contains;

const std::string FOLDER = "Caisse Zo\xC3\xA9 \xCE\xA9";  // "Caisse Zoé Ω"
const std::string TOKYO = "\xE6\x9D\xB1\xE4\xBA\xAC";       // "東京"

const std::string FEED_AND_CUT =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
    "<text>Caf\xC3\xA9</text><feed line=\"2\"/><cut type=\"feed\"/></epos-print></s:Body></s:Envelope>";

std::string utf8(const fs::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

// The names in the folder that holds the installation folder.
std::vector<std::string> beside(const InstallDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.root())) names.push_back(utf8(entry.path().filename()));
    return names;
}

TEST(InstallFolder, NotAsciiNameHoldsPairLogAndCrashLogAndServesTls) {
    InstallDir dir(FOLDER);
    ASSERT_EQ(utf8(dir.path().filename()), FOLDER);

    // Renewal: the pair and the log in the folder, named exactly in the banner.
    auto r = run_exe(dir, {"--regen-cert"}, {{"QUORVEL_CERT_HOSTS", std::nullopt}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir.file("key.pem")));
    EXPECT_TRUE(fs::is_regular_file(dir.file("cert.pem")));
    EXPECT_THAT(log_messages(dir.read("quorvel.log")), Contains("[INFO]   install dir    : " + utf8(dir.path())));
    EXPECT_THAT(log_messages(r.err), Contains("[INFO]   app log        : " + utf8(dir.file("quorvel.log"))));

    // A CJK name in QUORVEL_CERT_HOSTS: the generation fails, says so naming
    // it, and the pair stays as it was.
    const std::string key = dir.read("key.pem");
    r = run_exe(dir, {"--regen-cert"}, {{"QUORVEL_CERT_HOSTS", TOKYO + ",frontdesk"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(log_messages(r.err),
                Contains("[INFO] ensure_certs: could not (re)generate certs (DNS name is not plain ASCII: '" + TOKYO +
                         "')."));
    EXPECT_EQ(dir.read("key.pem"), key);

    r = run_exe(dir, {"--install"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("key.pem"), key);  // still valid: reused

    // The server over TLS with that pair, printing a job byte-exact.
    FakePrinter printer;
    {
        ServerProcess server(dir, {{"QUORVEL_PRINTER_IP", printer.address()}});
        ASSERT_TRUE(server.serving()) << server.err();
        EXPECT_TRUE(server.tls());
        const auto reply = http_request(server.port(), true, "POST", "/cgi-bin/epos/service.cgi", FEED_AND_CUT);
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find("success=\"true\""), std::string::npos) << reply.body;
        // Style reset, code page 437 selected, "Caf" and its é, feeds and the cut.
        EXPECT_EQ(to_hex(printer.wait_for_job().value_or("")),
                  "1B 21 00 1B 21 00 1B 21 00 1B 7B 00 1D 62 00 1B 45 00 1B 2D 00 1B 4D 00 1B 61 00 1D 42 00 "
                  "1B 74 00 43 61 66 82 0A 0A 0A 0A 0A 0A 0A 1D 56 00");
        EXPECT_EQ(http_request(server.port(), true, "GET", "/cert").body, dir.read("cert.pem"));
    }

    // A crash: the crash log in the folder, named exactly.
    r = run_exe(dir, {}, {{"QUORVEL_PRINT_WIDTH", "abc"}, {"QUORVEL_PRINTER_IP", printer.address()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nCrash log written to: " + utf8(dir.file("crash.log")) + "\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_regular_file(dir.file("crash.log")));

    EXPECT_EQ(beside(dir), std::vector<std::string>{FOLDER});
}

}  // namespace
