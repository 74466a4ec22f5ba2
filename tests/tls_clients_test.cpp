// The endpoint certificate as real clients see it: OpenSSL's command-line
// tools read it back, and curl, openssl s_client and headless Chromium
// complete verified handshakes with the running executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "support/child.h"
#include "support/chromium.h"
#include "support/install_dir.h"
#include "support/server_process.h"
#include "support/skip.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::InstallDir;
using quorvel::testing::run_exe;
using quorvel::testing::ServerProcess;
using ::testing::HasSubstr;
using ::testing::Not;

struct Shell {
    int status;
    std::string output;  // standard output and standard error together
};

// Runs a shell command line of the test's own making, through the tests' one
// way of starting processes.
Shell sh(const std::string& command) {
    const auto r = quorvel::testing::run_command({"/bin/sh", "-c", command + " 2>&1"});
    return {r.status, r.out + r.err};
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

bool have(const char* tool) { return sh(std::string("command -v ") + tool).status == 0; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string this_host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}


// ---- the certificate read back by OpenSSL's own tools ---------------------

// Made inside an empty network namespace, where the host has no address but
// loopback: localhost, the host name and 127.0.0.1 only.
TEST(CertificateOnDisk, RegenCertWithoutNetworkNamesOnlyThisMachine) {
    if (!have("openssl") || !have("unshare")) QUORVEL_SKIP("needs openssl and unshare");
    if (sh("unshare -n true").status != 0) QUORVEL_SKIP("cannot make a network namespace here");
    InstallDir dir;
    Shell run = sh("unshare -n env -u QUORVEL_CERT_HOSTS " + quote(dir.exe()) + " --regen-cert");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("ensure_certs: generated self-signed cert (3 SAN entries, /24 covered)"));
    // Not Windows: nothing is trusted, and the printed line says so.
    EXPECT_THAT(run.output, HasSubstr("Certificate regenerated; not trusted on this box (not Windows: the trusted "
                                      "root store is on Windows only).\n"
                                      "IMPORTANT: every client PC must now re-trust it (https://<box-ip>/cert).\n"));

    const std::string cert = quote(dir.file("cert.pem"));
    const std::string key = quote(dir.file("key.pem"));
    Shell text = sh("openssl x509 -in " + cert + " -noout -text");
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_THAT(text.output, HasSubstr("Version: 3 (0x2)"));
    EXPECT_THAT(text.output, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
    EXPECT_THAT(text.output, HasSubstr("Issuer: CN = QuorvelEPOSPrinter\n"));
    EXPECT_THAT(text.output, HasSubstr("Subject: CN = QuorvelEPOSPrinter\n"));
    EXPECT_THAT(text.output, HasSubstr("Public-Key: (2048 bit)"));
    EXPECT_THAT(text.output, HasSubstr("Exponent: 65537 (0x10001)"));
    EXPECT_THAT(text.output, Not(HasSubstr("Key Usage: critical")));

    // Extension headings in the order they stand in the certificate.
    std::vector<std::string> order;
    std::istringstream lines(text.output);
    const std::regex heading(R"(\s+(X509v3 [A-Za-z ]+?):( critical)?\s*)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, heading) && m[1] != "X509v3 extensions") order.push_back(m[1].str() + m[2].str());
    }
    EXPECT_THAT(order, ::testing::ElementsAre("X509v3 Subject Alternative Name", "X509v3 Basic Constraints critical",
                                              "X509v3 Extended Key Usage", "X509v3 Subject Key Identifier",
                                              "X509v3 Authority Key Identifier"));
    EXPECT_THAT(text.output, HasSubstr("CA:TRUE\n"));
    EXPECT_THAT(text.output, HasSubstr("TLS Web Server Authentication\n"));
    EXPECT_THAT(text.output,
                HasSubstr("DNS:localhost, DNS:" + this_host_name() + ", IP Address:127.0.0.1\n"));

    // The key: PKCS#1, consistent, and the certificate's own.
    EXPECT_TRUE(read_file(dir.file("key.pem")).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_THAT(sh("openssl rsa -in " + key + " -check -noout").output, HasSubstr("RSA key ok"));
    Shell from_cert = sh("openssl x509 -in " + cert + " -noout -pubkey");
    Shell from_key = sh("openssl rsa -in " + key + " -pubout");
    EXPECT_EQ(from_cert.output.substr(from_cert.output.find("-----BEGIN")),
              from_key.output.substr(from_key.output.find("-----BEGIN")));
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Self-signed, fit to serve TLS, and trusted as its own anchor.
    Shell verify = sh("openssl verify -purpose sslserver -CAfile " + cert + " " + cert);
    EXPECT_EQ(verify.status, 0) << verify.output;
}

// On this machine as it is: the count in the log line is what the
// certificate holds.
TEST(CertificateOnDisk, GeneratedCountMatchesTheCertificate) {
    if (!have("openssl")) QUORVEL_SKIP("needs openssl");
    InstallDir dir;
    auto run = run_exe(dir, {"--regen-cert"}, {{"QUORVEL_CERT_HOSTS", "frontdesk, 10.9.8.7"}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.err, m, std::regex(R"(generated self-signed cert \((\d+) SAN entries, /24 covered\))")))
        << run.err;
    Shell san = sh("openssl x509 -in " + quote(dir.file("cert.pem")) + " -noout -ext subjectAltName");
    ASSERT_EQ(san.status, 0) << san.output;
    const auto entries = std::count(san.output.begin(), san.output.end(), ',') + 1;
    EXPECT_EQ(std::to_string(entries), m[1].str()) << san.output;
    EXPECT_THAT(san.output, HasSubstr("DNS:frontdesk, IP Address:"));
    EXPECT_THAT(san.output, HasSubstr("IP Address:10.9.8.7"));
    EXPECT_THAT(san.output, Not(HasSubstr("IP Address:10.9.8.6")));
}

// ---- real clients against the running executable -------------------------

// One installation for the suite: the certificate is made inside an empty
// network namespace, then the server is started normally and reuses it.
class TlsClients : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have("openssl") || !have("unshare") || sh("unshare -n true").status != 0) return;
        dir_ = new InstallDir;
        Shell regen = sh("unshare -n env -u QUORVEL_CERT_HOSTS " + quote(dir_->exe()) + " --regen-cert");
        // A renewal that fails is a fault of ours, not a missing tool: every test fails on it.
        if (regen.status != 0 || !fs::is_regular_file(dir_->file("cert.pem"))) {
            regen_failure_ = new std::string("--regen-cert failed (status " + std::to_string(regen.status) + "):\n" +
                                             regen.output);
            return;
        }
        cert_bytes_ = new std::string(read_file(dir_->file("cert.pem")));
        server_ = new ServerProcess(*dir_);
        port_ = server_->port();
        listening_ = server_->serving();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete cert_bytes_;
        delete regen_failure_;
        regen_failure_ = nullptr;
        delete dir_;
        server_ = nullptr;
        cert_bytes_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (regen_failure_) FAIL() << *regen_failure_;
        if (!dir_) QUORVEL_SKIP("needs openssl and a network namespace");
        ASSERT_TRUE(listening_) << server_->err();
    }

    std::string url(const std::string& host) const { return "https://" + host + ":" + std::to_string(port_) + "/"; }
    std::string cert() const { return quote(dir_->file("cert.pem")); }

    // Headless Chromium with its own home and NSS database; `trust` is the
    // certutil trust string of the imported certificate, or empty for none.
    Shell chromium(const std::string& target, const std::string& trust) const {
        const fs::path home = dir_->path() / ("chromium-home-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(counter_++));
        try {
            quorvel::testing::prepare_chromium_home(home, trust.empty() ? fs::path() : dir_->file("cert.pem"), trust);
        } catch (const std::exception& e) {
            return {-1, e.what()};
        }
        return sh("HOME=" + quote(home) + " timeout 90 chromium" + quorvel::testing::chromium_flags_text() +
                  " --user-data-dir=" + quote(home / "profile") + " --dump-dom " + target);
    }

    static InstallDir* dir_;
    static std::string* cert_bytes_;
    static std::string* regen_failure_;
    static ServerProcess* server_;
    static bool listening_;
    static int port_;
    static int counter_;
};
InstallDir* TlsClients::dir_ = nullptr;
std::string* TlsClients::cert_bytes_ = nullptr;
std::string* TlsClients::regen_failure_ = nullptr;
ServerProcess* TlsClients::server_ = nullptr;
bool TlsClients::listening_ = false;
int TlsClients::port_ = 0;
int TlsClients::counter_ = 0;

TEST_F(TlsClients, ServerStartReusesTheCertificateAndReportsIt) {
    const std::string log = server_->err();
    EXPECT_THAT(log, Not(HasSubstr("ensure_certs:")));
    EXPECT_EQ(read_file(dir_->file("cert.pem")), *cert_bytes_);
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(MIDDLEWARE SSL: cert OK - expires \d{4}-\d\d-\d\d \(3649 days left\), 1 IP\(s\) in SAN)")))
        << log;
    EXPECT_THAT(log, HasSubstr("LISTENING on https://0.0.0.0:" + std::to_string(server_->configured_port()) +
                               " (TLS enabled)"));
}

TEST_F(TlsClients, CurlVerifiesByAddressAndByName) {
    if (!have("curl")) QUORVEL_SKIP("needs curl");
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Shell ok = sh("curl -sS --fail --cacert " + cert() + " " + url(host));
        EXPECT_EQ(ok.status, 0) << ok.output;
        EXPECT_THAT(ok.output, HasSubstr("Quorvel EPOS"));
        // Without the certificate curl refuses: the proof above is not vacuous.
        Shell refused = sh("curl -sS --fail --capath /nonexistent --cacert /dev/null " + url(host));
        EXPECT_NE(refused.status, 0) << refused.output;
    }
}

TEST_F(TlsClients, OpensslClientVerifiesByAddressAndByName) {
    struct Case {
        const char* host;
        std::string check;
    } cases[] = {
        {"127.0.0.1", "-verify_ip 127.0.0.1"},
        {"localhost", "-servername localhost -verify_hostname localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Shell s = sh("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_) + " " + c.check +
                     " -CAfile " + cert() + " -verify_return_error");
        EXPECT_EQ(s.status, 0) << s.output;
        EXPECT_THAT(s.output, HasSubstr("Verify return code: 0 (ok)"));
    }
    // A name the certificate does not carry is refused with OpenSSL's own words.
    Shell wrong = sh("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                     " -verify_hostname other.example -CAfile " + cert() + " -verify_return_error");
    EXPECT_NE(wrong.status, 0);
    EXPECT_THAT(wrong.output, HasSubstr("hostname mismatch"));
}

TEST_F(TlsClients, ChromiumTrustingTheCertificateLoadsTheHomePage) {
    if (!have("chromium") || !have("certutil")) QUORVEL_SKIP("needs chromium and certutil (libnss3-tools)");
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // Trusted the way Windows' root store trusts it: as an authority and
        // as a self-signed peer.
        Shell page = chromium(url(host), "CP,,");
        EXPECT_THAT(page.output, HasSubstr("<h1>Quorvel EPOS</h1>"));
        EXPECT_THAT(page.output, Not(HasSubstr("ERR_CERT")));
    }
    Shell untrusted = chromium(url("127.0.0.1"), "");
    EXPECT_THAT(untrusted.output, HasSubstr("ERR_CERT_AUTHORITY_INVALID"));
    EXPECT_THAT(untrusted.output, Not(HasSubstr("<h1>Quorvel EPOS</h1>")));
}

}  // namespace
