// The endpoint certificate: its names, its fields as OpenSSL reads them back,
// its reuse and replacement on disk, the status report and the trust step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>


#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "host/cert_x509.h"
#include "host/certificates.h"
#include "platform/host.h"
#include "base/errors.h"
#include "base/log.h"
#include "support/foreign_cert.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::certificates;
using quorvel::testing::foreign_cert;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

SanEntry dns(std::string name) { return {SanEntry::Kind::dns, std::move(name)}; }
SanEntry ip(std::string_view hex) { return {SanEntry::Kind::ip, unhex(hex)}; }

std::vector<SanEntry> ips_of(const std::vector<SanEntry>& san) {
    std::vector<SanEntry> out;
    for (const auto& e : san) if (e.kind == SanEntry::Kind::ip) out.push_back(e);
    return out;
}
std::vector<std::string> dns_of(const std::vector<SanEntry>& san) {
    std::vector<std::string> out;
    for (const auto& e : san) if (e.kind == SanEntry::Kind::dns) out.push_back(e.value);
    return out;
}
bool has(const std::vector<SanEntry>& san, const SanEntry& e) {
    return std::count(san.begin(), san.end(), e) == 1;
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
void write_bytes(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

// Sets QUORVEL_CERT_HOSTS for one test, restoring the earlier value after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary installation folder and a capture of the log lines.
class CertDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvel-cert-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        capture.emplace();
    }
    void TearDown() override {
        capture.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::vector<std::string> messages() const { return capture->messages(); }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    CertPair ensure(bool force = false, std::set<std::string> ips = {"192.168.1.50"}) {
        return ensure_certs(dir.string(), force, [ips] { return HostNames{"POS-1", ips}; });
    }

    fs::path dir;
    std::optional<quorvel::testing::LogCapture> capture;
    ScopedEnv no_extra{"QUORVEL_CERT_HOSTS", nullptr};
};

// ---- OpenSSL side of the test: owners and readers ------------------------

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct BioFree { void operator()(BIO* b) const { BIO_free_all(b); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

X509Ptr parse_cert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}
PkeyPtr parse_key(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}
std::string serial_hex(const std::string& pem) {
    X509Ptr x = parse_cert(pem);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string s = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
}

// A certificate made apart from the code under test: valid from `from` to
// `to` seconds around now, with or without a subjectAltName naming 10.0.0.1.
// ---- subject alternative names ------------------------------------------

TEST(BuildSan, OneLanAddressCoversItsWholeSlash24) {
    auto san = build_san("POS-1", {"192.168.1.50"}, "");
    ASSERT_EQ(san.size(), 257u);
    EXPECT_EQ(san[0], dns("localhost"));
    EXPECT_EQ(san[1], dns("POS-1"));
    // Ascending: 127.0.0.1, then 192.168.1.1 .. 192.168.1.254.
    EXPECT_EQ(san[2], ip("7f000001"));
    EXPECT_EQ(san[3], ip("c0a80101"));
    EXPECT_EQ(san[256], ip("c0a801fe"));
    EXPECT_TRUE(has(san, ip("c0a80132")));
    EXPECT_FALSE(has(san, ip("c0a80100")));
    EXPECT_FALSE(has(san, ip("c0a801ff")));
}

TEST(BuildSan, AddressCountsByNetworkShape) {
    struct Case {
        std::set<std::string> local;
        size_t ip_entries;
        std::vector<std::string> present_hex;
        std::vector<std::string> absent_hex;
    } cases[] = {
        {{}, 1, {"7f000001"}, {}},
        // .255 in a wider network: itself besides the 254 hosts of its /24.
        {{"10.1.2.255"}, 256, {"0a010201", "0a0102fe", "0a0102ff"}, {"0a010200"}},
        {{"10.1.2.3", "172.16.5.9"}, 1 + 2 * 254, {"0a0102fe", "ac1005fe"}, {}},
        {{"10.1.2.3", "10.1.2.200"}, 255, {"0a0102c8"}, {}},
        // A loopback address other than 127.0.0.1 comes alone, without a network.
        {{"127.0.1.1"}, 2, {"7f000101"}, {"7f000102"}},
        // Text that is no address is left out without a word.
        {{"not-an-ip"}, 1, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.local));
        auto san = build_san("POS-1", c.local, "");
        EXPECT_EQ(ips_of(san).size(), c.ip_entries);
        EXPECT_THAT(dns_of(san), ElementsAre("localhost", "POS-1"));
        for (const auto& h : c.present_hex) EXPECT_TRUE(has(san, ip(h))) << h;
        for (const auto& h : c.absent_hex) EXPECT_FALSE(has(san, ip(h))) << h;
    }
}

TEST(BuildSan, ExtraHostsAddNamesAndAddressesWithoutNetworks) {
    auto san = build_san("POS-1", {"192.168.1.50"}, "  frontdesk ,10.9.8.7,, fd00::5,192.168.1.7,localhost");
    EXPECT_THAT(dns_of(san), ElementsAre("localhost", "POS-1", "frontdesk", "localhost"));
    auto ips = ips_of(san);
    EXPECT_EQ(ips.size(), 255u + 2u);
    EXPECT_EQ(ips[0], ip("0a090807"));
    EXPECT_FALSE(has(san, ip("0a090801")));
    EXPECT_TRUE(has(san, ip("c0a80107")));
    EXPECT_EQ(ips.back(), ip("fd000000000000000000000000000005"));
}

TEST(BuildSan, NonAsciiNames) {
    // A host name that cannot be a DNS entry is left out...
    auto san = build_san("caf\xc3\xa9", {}, "");
    EXPECT_THAT(dns_of(san), ElementsAre("localhost"));
    EXPECT_EQ(san.size(), 2u);
    EXPECT_THAT(dns_of(build_san(std::nullopt, {}, "")), ElementsAre("localhost"));
    // ...but an extra name of that kind fails the whole generation.
    EXPECT_THROW(build_san("POS-1", {}, "caf\xc3\xa9"), quorvel::ValueError);
}

// ---- the certificate as OpenSSL reads it back ----------------------------

TEST(MakeSelfSigned, FieldsAndExtensionsAsRfc5280Wants) {
    auto san = build_san("POS-1", {"192.168.1.50"}, "fd00::5");
    const std::time_t before = std::time(nullptr);
    PemPair pem = make_self_signed(san);
    const std::time_t after = std::time(nullptr);

    EXPECT_THAT(pem.key, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_THAT(pem.cert, StartsWith("-----BEGIN CERTIFICATE-----\n"));
    PkeyPtr key = parse_key(pem.key);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);

    X509Ptr x = parse_cert(pem.cert);
    ASSERT_TRUE(x);
    EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
    EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
    EXPECT_EQ(X509_verify(x.get(), key.get()), 1);
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);

    // Serial: non-negative and below 2^159.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), 159);
    BN_free(serial);

    for (X509_NAME* name : {X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())}) {
        ASSERT_EQ(X509_NAME_entry_count(name), 1);
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
        ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
                  "QuorvelEPOSPrinter");
    }

    // Validity: now - 1 day to now + 3650 days, whole seconds, UTCTime before 2050.
    const ASN1_TIME* nb = X509_get0_notBefore(x.get());
    const ASN1_TIME* na = X509_get0_notAfter(x.get());
    EXPECT_EQ(ASN1_STRING_type(nb), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(na), V_ASN1_UTCTIME);
    EXPECT_GE(X509_cmp_time(nb, nullptr), -1);
    std::time_t lo = before - 86400 - 1, hi = after - 86400 + 1;
    EXPECT_EQ(X509_cmp_time(nb, &lo), 1);
    EXPECT_EQ(X509_cmp_time(nb, &hi), -1);
    lo = before + 3650L * 86400 - 1;
    hi = after + 3650L * 86400 + 1;
    EXPECT_EQ(X509_cmp_time(na, &lo), 1);
    EXPECT_EQ(X509_cmp_time(na, &hi), -1);

    // Exactly five extensions in this order, no key usage.
    ASSERT_EQ(X509_get_ext_count(x.get()), 5);
    const int order[] = {NID_subject_alt_name, NID_basic_constraints, NID_ext_key_usage,
                         NID_subject_key_identifier, NID_authority_key_identifier};
    const int critical[] = {0, 1, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        X509_EXTENSION* ext = X509_get_ext(x.get(), i);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), order[i]) << i;
        EXPECT_EQ(X509_EXTENSION_get_critical(ext), critical[i]) << i;
    }

    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, nullptr, nullptr));
    ASSERT_TRUE(bc);
    EXPECT_TRUE(bc->ca);
    EXPECT_EQ(bc->pathlen, nullptr);
    BASIC_CONSTRAINTS_free(bc);

    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
    ASSERT_TRUE(eku);
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
    EXTENDED_KEY_USAGE_free(eku);

    // SKI = SHA-1 over the subjectPublicKey bits; AKI carries the same id only.
    const unsigned char* spk = nullptr;
    int spk_len = 0;
    X509_PUBKEY_get0_param(nullptr, &spk, &spk_len, nullptr, X509_get_X509_PUBKEY(x.get()));
    unsigned char sha1[20];
    unsigned int sha1_len = 0;
    EVP_Digest(spk, static_cast<size_t>(spk_len), sha1, &sha1_len, EVP_sha1(), nullptr);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get());
    ASSERT_TRUE(ski);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), ASN1_STRING_length(ski)),
              std::string(reinterpret_cast<const char*>(sha1), 20));
    auto* aki = static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(x.get(), NID_authority_key_identifier, nullptr, nullptr));
    ASSERT_TRUE(aki);
    ASSERT_TRUE(aki->keyid);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki->keyid, ski), 0);
    EXPECT_EQ(aki->issuer, nullptr);
    EXPECT_EQ(aki->serial, nullptr);
    AUTHORITY_KEYID_free(aki);

    // The names, in order, as the certificate carries them.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(names);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 258);
    const GENERAL_NAME* first = sk_GENERAL_NAME_value(names, 0);
    EXPECT_EQ(first->type, GEN_DNS);
    const GENERAL_NAME* last = sk_GENERAL_NAME_value(names, 257);
    ASSERT_EQ(last->type, GEN_IPADD);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(last->d.iPAddress)),
                          ASN1_STRING_length(last->d.iPAddress)),
              unhex("fd000000000000000000000000000005"));
    GENERAL_NAMES_free(names);

    // And as OpenSSL's host checks see it.
    EXPECT_EQ(X509_check_host(x.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(x.get(), "POS-1", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(x.get(), "192.168.1.254", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(x.get(), "192.168.2.1", 0), 0);
    EXPECT_EQ(X509_check_ip_asc(x.get(), "fd00::5", 0), 1);
}

TEST(MakeSelfSigned, EveryPairIsNew) {
    auto san = build_san("POS-1", {}, "");
    PemPair a = make_self_signed(san), b = make_self_signed(san);
    EXPECT_NE(a.key, b.key);
    EXPECT_NE(serial_hex(a.cert), serial_hex(b.cert));
}

// ---- reuse, replacement and the files on disk ----------------------------

TEST_F(CertDir, FirstCallGeneratesWithOwnerOnlyKey) {
    CertPair pair = ensure();
    EXPECT_EQ(pair.first, (dir / "key.pem").string());
    EXPECT_EQ(pair.second, (dir / "cert.pem").string());
    EXPECT_THAT(messages(), ElementsAre("ensure_certs: generated self-signed cert (257 SAN entries, /24 covered)"));
    EXPECT_EQ(capture->lines().at(0).rfind("[INFO] ", 0), 0u);
    EXPECT_THAT(files(), ElementsAre("cert.pem", "key.pem"));  // no temporary left over

    struct stat st{};
    ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    X509Ptr x = parse_cert(read_bytes(dir / "cert.pem"));
    PkeyPtr k = parse_key(read_bytes(dir / "key.pem"));
    ASSERT_TRUE(x && k);
    EXPECT_EQ(X509_check_private_key(x.get(), k.get()), 1);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(names);
    EXPECT_EQ(sk_GENERAL_NAME_num(names), 257);
    GENERAL_NAMES_free(names);
}

TEST_F(CertDir, NoAddressesGiveThreeEntries) {
    ensure(false, {});
    EXPECT_THAT(messages(), ElementsAre("ensure_certs: generated self-signed cert (3 SAN entries, /24 covered)"));
}

TEST_F(CertDir, ValidPairIsReusedSilentlyUntilForced) {
    ensure();
    const std::string key = read_bytes(dir / "key.pem"), cert = read_bytes(dir / "cert.pem");
    capture->clear();

    // A changed address or extra name changes nothing while the pair is valid.
    ScopedEnv extra("QUORVEL_CERT_HOSTS", "frontdesk");
    CertPair pair = ensure(false, {"10.0.0.1"});
    EXPECT_EQ(pair.second, (dir / "cert.pem").string());
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(read_bytes(dir / "key.pem"), key);
    EXPECT_EQ(read_bytes(dir / "cert.pem"), cert);

    ensure(true);
    EXPECT_THAT(messages(), ElementsAre("ensure_certs: generated self-signed cert (258 SAN entries, /24 covered)"));
    EXPECT_NE(read_bytes(dir / "key.pem"), key);
    EXPECT_NE(serial_hex(read_bytes(dir / "cert.pem")), serial_hex(cert));
}

TEST_F(CertDir, UnusablePairIsReplaced) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    } cases[] = {
        {"no key.pem", [](const fs::path& d) { fs::remove(d / "key.pem"); }},
        {"no cert.pem", [](const fs::path& d) { fs::remove(d / "cert.pem"); }},
        {"no subjectAltName", [](const fs::path& d) { write_bytes(d / "cert.pem", foreign_cert(-86400, 86400, false)); }},
        {"expired yesterday", [](const fs::path& d) { write_bytes(d / "cert.pem", foreign_cert(-2 * 86400, -86400, true)); }},
        {"not PEM", [](const fs::path& d) { write_bytes(d / "cert.pem", "garbage"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ensure();
        const std::string old_key = read_bytes(dir / "key.pem");
        c.spoil(dir);
        capture->clear();
        ensure();
        EXPECT_THAT(messages(), ElementsAre(HasSubstr("ensure_certs: generated self-signed cert (")));
        EXPECT_NE(read_bytes(dir / "key.pem"), old_key);
        EXPECT_TRUE(cert_is_valid((dir / "cert.pem").string()));
    }
}

TEST_F(CertDir, FailedGenerationFallsBackToTheExistingPair) {
    // An expired pair is kept as it is when no new one can be made.
    write_bytes(dir / "key.pem", "old key");
    const std::string expired = foreign_cert(-2 * 86400, -86400, true);
    write_bytes(dir / "cert.pem", expired);
    ScopedEnv extra("QUORVEL_CERT_HOSTS", "caf\xc3\xa9");
    CertPair pair = ensure();
    EXPECT_EQ(pair.first, (dir / "key.pem").string());
    EXPECT_EQ(pair.second, (dir / "cert.pem").string());
    EXPECT_THAT(messages(), ElementsAre(StartsWith("ensure_certs: could not (re)generate certs ("),
                                        "ensure_certs: falling back to the existing cert (HTTPS preserved)."));
    EXPECT_THAT(messages().at(0), HasSubstr("caf\xc3\xa9"));
    EXPECT_THAT(messages().at(0), testing::EndsWith(")."));
    for (const auto& line : capture->lines()) EXPECT_EQ(line.rfind("[INFO] ", 0), 0u) << line;
    EXPECT_EQ(read_bytes(dir / "key.pem"), "old key");
    EXPECT_EQ(read_bytes(dir / "cert.pem"), expired);
}

TEST_F(CertDir, NothingMadeAndNothingThereMeansNoTls) {
    // A folder under a regular file cannot be written to, not even by root.
    write_bytes(dir / "plain-file", "x");
    const fs::path base = dir / "plain-file" / "install";
    CertPair pair = ensure_certs(base.string(), false, [] { return HostNames{"POS-1", {}}; });
    EXPECT_FALSE(pair.first);
    EXPECT_FALSE(pair.second);
    EXPECT_THAT(messages(), ElementsAre(StartsWith("ensure_certs: could not (re)generate certs (cannot create "),
                                        "ensure_certs: no cert available; starting without TLS."));
}

TEST_F(CertDir, FailedSecondWriteLeavesTheEarlierKeyInPlace) {
    ensure();
    const std::string old_key = read_bytes(dir / "key.pem");
    // cert.pem replaced by a folder with content: the new certificate cannot
    // be moved into place after the new key already was.
    fs::remove(dir / "cert.pem");
    fs::create_directories(dir / "cert.pem" / "inside");
    capture->clear();
    CertPair pair = ensure();
    EXPECT_TRUE(pair.second);
    EXPECT_THAT(messages(), ElementsAre(StartsWith("ensure_certs: could not (re)generate certs ("),
                                        "ensure_certs: falling back to the existing cert (HTTPS preserved)."));
    EXPECT_EQ(read_bytes(dir / "key.pem"), old_key);
    EXPECT_THAT(files(), ElementsAre("cert.pem", "key.pem"));
}

// What the host modes' summaries rely on: whether a new pair was written, or
// failed before anything was written, or failed to be written; and whether the
// pair handed back (kept or fallen back to) is valid now.
TEST_F(CertDir, OutcomeSaysWhatBecameOfTheNewPairAndWhetherThePairInPlaceIsValid) {
    const auto valid_pair = [this] { ensure(); };
    const auto expired_pair = [this] {
        write_bytes(dir / "key.pem", "old key");
        write_bytes(dir / "cert.pem", foreign_cert(-2 * 86400, -86400, true));
    };
    // A folder with content where cert.pem goes: the new pair cannot be moved into place.
    const auto cert_blocked = [this] { fs::create_directories(dir / "cert.pem" / "inside"); };
    const struct Case {
        const char* what;
        std::function<void()> before;
        bool force;
        const char* extra_hosts;  // QUORVEL_CERT_HOSTS
        NewPair fresh;
        bool valid;
        bool pair;
    } cases[] = {
        {"nothing there", [] {}, false, nullptr, NewPair::written, true, true},
        {"valid pair reused", valid_pair, false, "K\xc3\xa4sse", NewPair::not_tried, true, true},
        {"forced, refused name, valid pair kept", valid_pair, true, "K\xc3\xa4sse", NewPair::not_made, true, true},
        {"refused name, expired pair kept", expired_pair, false, "K\xc3\xa4sse", NewPair::not_made, false, true},
        {"refused name, nothing there", [] {}, false, "K\xc3\xa4sse", NewPair::not_made, false, false},
        {"cert.pem blocked, no key", cert_blocked, false, nullptr, NewPair::not_written, false, false},
        {"cert.pem blocked after a valid pair",
         [&] {
             valid_pair();
             fs::remove(dir / "cert.pem");
             cert_blocked();
         },
         false, nullptr, NewPair::not_written, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directory(dir);
        c.before();
        ScopedEnv extra("QUORVEL_CERT_HOSTS", c.extra_hosts);
        const CertOutcome outcome =
            ensure_certs_outcome(dir.string(), c.force, [] { return HostNames{"POS-1", {"192.168.1.50"}}; });
        EXPECT_EQ(outcome.fresh, c.fresh);
        EXPECT_EQ(outcome.valid, c.valid);
        EXPECT_EQ(outcome.pair.second.has_value(), c.pair);
        EXPECT_EQ(outcome.pair.first.has_value(), c.pair);
    }
}

TEST_F(CertDir, CertIsValidOnlyForAReadableCurrentCertificateWithNames) {
    ensure();
    const std::string key = read_bytes(dir / "key.pem");
    struct Case {
        const char* what;
        std::string content;
        bool valid;
    } cases[] = {
        {"empty file", "", false},
        {"only a private key", key, false},
        {"no subjectAltName", foreign_cert(-60, 86400, false), false},
        {"expired an hour ago", foreign_cert(-86400, -3600, true), false},
        {"key then certificate", key + read_bytes(dir / "cert.pem"), true},
        {"foreign but current", foreign_cert(-60, 86400, true), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(dir / "probe.pem", c.content);
        EXPECT_EQ(cert_is_valid((dir / "probe.pem").string()), c.valid);
    }
    EXPECT_FALSE(cert_is_valid((dir / "missing.pem").string()));
    EXPECT_FALSE(cert_is_valid(dir.string()));
}

// ---- status report -------------------------------------------------------

// The UTC date `offset` seconds from now, as YYYY-MM-DD.
std::string utc_date_at(long offset) {
    std::time_t t = std::time(nullptr) + offset;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

const char* const NO_CERT =
    "MIDDLEWARE SSL: NO certificate -> serving PLAIN HTTP. Odoo's native Epson printer requires HTTPS, "
    "so printing will fail.";

TEST_F(CertDir, StatusWithoutCertificate) {
    auto never = []() -> std::set<std::string> { ADD_FAILURE() << "addresses asked"; return {}; };
    for (std::optional<std::string> cert : {std::optional<std::string>{}, std::optional<std::string>{""},
                                            std::optional<std::string>{(dir / "deleted.pem").string()}}) {
        capture->clear();
        log_cert_status(cert, never);
        EXPECT_EQ(capture->lines(), std::vector<std::string>{"[ERROR] " + std::string(NO_CERT)});
    }
}

TEST_F(CertDir, StatusOfAFreshCertificateAndMissingAddresses) {
    auto [key, cert] = ensure();
    const std::string ok = "MIDDLEWARE SSL: cert OK - expires " + utc_date_at(3650L * 86400) +
                           " (3649 days left), 255 IP(s) in SAN";
    const std::string warn_tail =
        " is NOT in the certificate. Clients connecting to that IP will get a name-mismatch error. The box's "
        "IP likely changed (DHCP) - give it a STATIC IP. If the IP is permanent, run '--regen-cert' and "
        "re-trust the clients.";
    struct Case {
        std::set<std::string> mine;
        std::optional<std::string> missing;
    } cases[] = {
        {{}, std::nullopt},
        {{"192.168.1.50"}, std::nullopt},
        {{"192.168.1.254", "127.0.0.1"}, std::nullopt},
        {{"192.168.2.40"}, "['192.168.2.40']"},
        {{"9.1.1.1", "10.0.0.9", "192.168.1.3"}, "['10.0.0.9', '9.1.1.1']"},
        {{"127.0.1.1"}, "['127.0.1.1']"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.mine));
        capture->clear();
        log_cert_status(cert, [&] { return c.mine; });
        const auto lines = capture->lines();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0], "[INFO] " + ok);
        if (c.missing) {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1], "[WARNING] MIDDLEWARE SSL WARNING: this box's IP " + *c.missing + warn_tail);
        } else {
            EXPECT_EQ(lines.size(), 1u);
        }
    }
}

TEST_F(CertDir, StatusOfAnExpiredCertificateShowsNegativeDays) {
    write_bytes(dir / "cert.pem", foreign_cert(-86400, -3600, true));
    log_cert_status((dir / "cert.pem").string(), [] { return std::set<std::string>{"10.0.0.1"}; });
    EXPECT_THAT(messages(), ElementsAre("MIDDLEWARE SSL: cert OK - expires " + utc_date_at(-3600) +
                                        " (-1 days left), 1 IP(s) in SAN"));
}

TEST_F(CertDir, StatusOfAnUnreadableCertificate) {
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"no subjectAltName", foreign_cert(-60, 86400, false)},
        {"not PEM", "garbage"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture->clear();
        write_bytes(dir / "cert.pem", c.content);
        log_cert_status((dir / "cert.pem").string(), [] { return std::set<std::string>{}; });
        const auto lines = capture->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], StartsWith("[ERROR] MIDDLEWARE SSL: could not read the certificate ("));
        EXPECT_THAT(lines[0], testing::EndsWith(")"));
    }
}

// ---- trust ---------------------------------------------------------------

// A simulated host: Windows or not, elevated or not, with a recording runner.
class FakeHost : public quorvel::platform::Host {
public:
    bool windows = true;
    bool admin = true;
    bool cannot_start = false;
    quorvel::platform::CommandResult answer{0, "", ""};
    mutable std::vector<std::vector<std::string>> ran;
    mutable int admin_asked = 0;

    bool is_windows() const override { return windows; }
    bool is_admin() const override { ++admin_asked; return admin; }
    void hide_console() const override {}
    quorvel::platform::CommandResult run(const std::vector<std::string>& args) const override {
        ran.push_back(args);
        if (cannot_start) throw quorvel::platform::CommandError("certutil: not found");
        return answer;
    }
    std::filesystem::path executable_path() const override { return "/nowhere/QuorvelEPOSPrinter.exe"; }
    std::filesystem::path temp_dir() const override { return fs::temp_directory_path(); }
    std::filesystem::path system_dir() const override { return "C:/Windows/System32"; }
    long process_id() const override { return 1; }
    std::set<std::string> local_ipv4s() const override { return {}; }
};

class TrustCert : public CertDir {
protected:
    void SetUp() override {
        CertDir::SetUp();
        quorvel::platform::set_host(&fake);
    }
    void TearDown() override {
        quorvel::platform::set_host(nullptr);
        CertDir::TearDown();
    }
    FakeHost fake;
};

TEST_F(TrustCert, DoesNothingOffWindows) {
    fake.windows = false;
    EXPECT_FALSE(trust_cert(std::string("C:\\Q\\cert.pem")));
    EXPECT_FALSE(trust_cert(std::nullopt));
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(fake.ran.empty());
    EXPECT_EQ(fake.admin_asked, 0);
}

TEST_F(TrustCert, SkipsWithoutPathOrElevation) {
    EXPECT_FALSE(trust_cert(std::nullopt));
    fake.admin = false;
    EXPECT_FALSE(trust_cert(std::string("C:\\Q\\cert.pem")));
    EXPECT_THAT(messages(), ElementsAre("trust_cert: skipped (cert=None, admin=True)",
                                        "trust_cert: skipped (cert=C:\\Q\\cert.pem, admin=False)"));
    EXPECT_TRUE(fake.ran.empty());
}

TEST_F(TrustCert, RunsCertutilAndLogsItsAnswerWhateverTheStatus) {
    fake.answer = {0, "\r\nRoot \"Trusted Root Certification Authorities\"\r\nCertUtil: -addstore command completed successfully.\r\n", ""};
    EXPECT_TRUE(trust_cert(std::string("C:\\Q\\cert.pem")));
    // Windows exit codes are unsigned 32-bit: certutil's HRESULT 0x80070002.
    fake.answer = {0x80070002, "CertUtil: -addstore command FAILED\r\n", "  The system cannot find the file specified.\r\n"};
    EXPECT_FALSE(trust_cert(std::string("C:\\Q\\gone.pem")));
    ASSERT_EQ(fake.ran.size(), 2u);
    // Started from the system folder, never by a name Windows would look up
    // in the executable's folder and the current directory first.
    EXPECT_THAT(fake.ran[0],
                ElementsAre("C:/Windows/System32/certutil.exe", "-addstore", "-f", "Root", "C:\\Q\\cert.pem"));
    EXPECT_THAT(messages(),
                ElementsAre("trust_cert: rc=0 Root \"Trusted Root Certification Authorities\"\r\nCertUtil: -addstore "
                            "command completed successfully. ",
                            "trust_cert: rc=2147942402 CertUtil: -addstore command FAILED The system cannot find "
                            "the file specified."));
}

TEST_F(TrustCert, ReportsACertutilThatCannotStart) {
    fake.cannot_start = true;
    EXPECT_FALSE(trust_cert(std::string("C:\\Q\\cert.pem")));
    EXPECT_THAT(messages(), ElementsAre("trust_cert: exception certutil: not found"));
}

}  // namespace
