#include "host/cert_x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/errors.h"
#include "base/trim.h"
#include "base/settings.h"
#include "platform/text.h"

namespace quorvel::certificates {

namespace {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owned<X509, X509_free>;
using BioPtr = Owned<BIO, BIO_free_all>;
using BnPtr = Owned<BIGNUM, BN_free>;
using IntegerPtr = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using TimePtr = Owned<ASN1_TIME, ASN1_TIME_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using NamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using NameEntryPtr = Owned<GENERAL_NAME, GENERAL_NAME_free>;
using ConstraintsPtr = Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using KeyUsagePtr = Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using OctetsPtr = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using KeyIdPtr = Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;

// Raises with OpenSSL's own reason for the last failure, if it left one.
[[noreturn]] void openssl_fail(const std::string& what) {
    std::string text = "OpenSSL: " + what + " failed";
    if (unsigned long code = ERR_get_error(); code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    throw Error(text);
}

void check(int ok, const char* what) {
    if (ok != 1) openssl_fail(what);
}

template <class P>
P checked(P p, const char* what) {
    if (!p) openssl_fail(what);
    return p;
}

bool plain_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The address's octets, or nothing for a text that is no IP address.
std::optional<std::string> address_octets(const std::string& text) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(text, ec);
    if (ec) return std::nullopt;
    if (addr.is_v4()) {
        auto b = addr.to_v4().to_bytes();
        return std::string(b.begin(), b.end());
    }
    auto b = addr.to_v6().to_bytes();
    return std::string(b.begin(), b.end());
}

void add_network_hosts(const std::string& myip, std::set<std::string>& ip_strs) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v4(myip, ec);
    if (ec) return;
    std::uint32_t net = addr.to_uint() & 0xFFFFFF00u;
    for (std::uint32_t host = 1; host <= 254; ++host) {
        ip_strs.insert(boost::asio::ip::address_v4(net | host).to_string());
    }
}

BnPtr random_serial() {
    // 20 random octets shifted right by one: below 2^159, so the DER integer
    // never needs a 21st octet for its sign.
    std::array<unsigned char, 20> bytes{};
    check(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())), "random serial number");
    BnPtr bn(checked(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), "serial number"));
    check(BN_rshift1(bn.get(), bn.get()), "serial number");
    return bn;
}

void add_extension(X509* x, int nid, void* value, int critical, const char* what) {
    check(X509_add1_ext_i2d(x, nid, value, critical, X509V3_ADD_DEFAULT), what);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

int no_passphrase(char*, int, int, void*) { return 0; }

X509Ptr parse_pem(std::string_view pem) {
    BioPtr bio(checked(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "reading the certificate"));
    // A certificate is never encrypted: refuse a pass-phrase prompt instead of
    // waiting on the console.
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr);
    if (!x) {
        ERR_clear_error();
        throw ValueError("no PEM certificate found");
    }
    return X509Ptr(x);
}

std::chrono::sys_seconds to_sys_seconds(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
        ERR_clear_error();
        throw ValueError("notAfter cannot be decoded");
    }
    using namespace std::chrono;
    auto day = sys_days{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                        static_cast<unsigned>(tm.tm_mday)};
    return day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

}  // namespace

std::vector<SanEntry> build_san(const std::optional<std::string>& host_name,
                                const std::set<std::string>& local_ips,
                                std::string_view extra_hosts) {
    std::vector<SanEntry> san{{SanEntry::Kind::dns, "localhost"}};
    if (host_name && !host_name->empty() && plain_ascii(*host_name)) {
        san.push_back({SanEntry::Kind::dns, *host_name});
    }

    std::set<std::string> ip_strs{"127.0.0.1"};
    for (const auto& myip : local_ips) {
        ip_strs.insert(myip);
        // The whole /24, so the name keeps matching when DHCP moves the box
        // within its subnet; a loopback address has no such neighbours.
        if (!myip.starts_with("127.")) add_network_hosts(myip, ip_strs);
    }

    while (!extra_hosts.empty()) {
        auto comma = extra_hosts.find(',');
        auto item = trim(extra_hosts.substr(0, comma));
        extra_hosts = comma == std::string_view::npos ? std::string_view{} : extra_hosts.substr(comma + 1);
        if (item.empty()) continue;
        std::string text(item);
        if (address_octets(text)) {
            ip_strs.insert(text);
        } else if (plain_ascii(text)) {
            san.push_back({SanEntry::Kind::dns, text});
        } else {
            throw ValueError("DNS name is not plain ASCII: '" + text + "'");
        }
    }

    std::vector<std::string> octets;
    for (const auto& text : ip_strs) {
        if (auto o = address_octets(text)) octets.push_back(std::move(*o));
    }
    // Ascending numeric order: IPv4 (4 octets) before IPv6, then by value.
    std::sort(octets.begin(), octets.end(), [](const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return a.size() < b.size();
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char l, char r) {
            return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
        });
    });
    for (auto& o : octets) san.push_back({SanEntry::Kind::ip, std::move(o)});
    return san;
}

PemPair make_self_signed(const std::vector<SanEntry>& san) {
    PkeyPtr key(checked(EVP_RSA_gen(2048), "RSA key generation"));

    X509Ptr x(checked(X509_new(), "certificate"));
    check(X509_set_version(x.get(), X509_VERSION_3), "certificate version");

    BnPtr serial = random_serial();
    IntegerPtr serial_int(checked(BN_to_ASN1_INTEGER(serial.get(), nullptr), "serial number"));
    check(X509_set_serialNumber(x.get(), serial_int.get()), "serial number");

    NamePtr name(checked(X509_NAME_new(), "name"));
    const std::string cn = TASK_NAME;
    check(X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                     reinterpret_cast<const unsigned char*>(cn.data()),
                                     static_cast<int>(cn.size()), -1, 0),
          "common name");
    check(X509_set_issuer_name(x.get(), name.get()), "issuer");
    check(X509_set_subject_name(x.get(), name.get()), "subject");

    // ASN1_TIME_adj picks UTCTime up to 2049 and GeneralizedTime after, as
    // RFC 5280 asks. The clock is read afresh for each bound.
    TimePtr not_before(checked(ASN1_TIME_adj(nullptr, std::time(nullptr), -1, 0), "notBefore"));
    check(X509_set1_notBefore(x.get(), not_before.get()), "notBefore");
    TimePtr not_after(checked(ASN1_TIME_adj(nullptr, std::time(nullptr), 3650, 0), "notAfter"));
    check(X509_set1_notAfter(x.get(), not_after.get()), "notAfter");

    check(X509_set_pubkey(x.get(), key.get()), "public key");

    NamesPtr names(checked(GENERAL_NAMES_new(), "subjectAltName"));
    for (const auto& entry : san) {
        NameEntryPtr gen(checked(GENERAL_NAME_new(), "subjectAltName"));
        ASN1_STRING* value = checked(ASN1_STRING_type_new(entry.kind == SanEntry::Kind::dns ? V_ASN1_IA5STRING
                                                                                            : V_ASN1_OCTET_STRING),
                                     "subjectAltName");
        if (ASN1_STRING_set(value, entry.value.data(), static_cast<int>(entry.value.size())) != 1) {
            ASN1_STRING_free(value);
            openssl_fail("subjectAltName");
        }
        GENERAL_NAME_set0_value(gen.get(), entry.kind == SanEntry::Kind::dns ? GEN_DNS : GEN_IPADD, value);
        if (sk_GENERAL_NAME_push(names.get(), gen.get()) <= 0) openssl_fail("subjectAltName");
        gen.release();
    }
    add_extension(x.get(), NID_subject_alt_name, names.get(), 0, "subjectAltName");

    ConstraintsPtr constraints(checked(BASIC_CONSTRAINTS_new(), "basicConstraints"));
    constraints->ca = 0xFF;  // DER TRUE
    add_extension(x.get(), NID_basic_constraints, constraints.get(), 1, "basicConstraints");

    KeyUsagePtr usage(checked(EXTENDED_KEY_USAGE_new(), "extKeyUsage"));
    if (sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) <= 0) openssl_fail("extKeyUsage");
    add_extension(x.get(), NID_ext_key_usage, usage.get(), 0, "extKeyUsage");

    // RFC 5280 4.2.1.2 method 1: SHA-1 of the subjectPublicKey bit string.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    check(X509_pubkey_digest(x.get(), EVP_sha1(), digest, &digest_len), "subjectKeyIdentifier");
    OctetsPtr ski(checked(ASN1_OCTET_STRING_new(), "subjectKeyIdentifier"));
    check(ASN1_OCTET_STRING_set(ski.get(), digest, static_cast<int>(digest_len)), "subjectKeyIdentifier");
    add_extension(x.get(), NID_subject_key_identifier, ski.get(), 0, "subjectKeyIdentifier");

    KeyIdPtr aki(checked(AUTHORITY_KEYID_new(), "authorityKeyIdentifier"));
    aki->keyid = checked(ASN1_OCTET_STRING_dup(ski.get()), "authorityKeyIdentifier");
    add_extension(x.get(), NID_authority_key_identifier, aki.get(), 0, "authorityKeyIdentifier");

    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) openssl_fail("signing");

    PemPair out;
    BioPtr key_bio(checked(BIO_new(BIO_s_secmem()), "key PEM"));
    // The traditional writer gives PKCS#1 ("BEGIN RSA PRIVATE KEY"), not PKCS#8.
    check(PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
          "key PEM");
    out.key = bio_text(key_bio.get());
    BioPtr cert_bio(checked(BIO_new(BIO_s_mem()), "certificate PEM"));
    check(PEM_write_bio_X509(cert_bio.get(), x.get()), "certificate PEM");
    out.cert = bio_text(cert_bio.get());
    return out;
}

CertFacts read_cert_facts(std::string_view pem) {
    X509Ptr x = parse_pem(pem);
    CertFacts facts{to_sys_seconds(X509_get0_notAfter(x.get())), {}};
    int critical = 0;
    NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, &critical, nullptr)));
    if (!names) {
        ERR_clear_error();
        throw ValueError(critical == -1 ? "no subjectAltName extension" : "subjectAltName cannot be decoded");
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names.get(), i);
        if (gen->type != GEN_IPADD) continue;
        const ASN1_OCTET_STRING* ip = gen->d.iPAddress;
        const unsigned char* data = ASN1_STRING_get0_data(ip);
        int len = ASN1_STRING_length(ip);
        if (len == 4) {
            boost::asio::ip::address_v4::bytes_type b;
            std::copy_n(data, 4, b.begin());
            facts.san_ips.insert(boost::asio::ip::address_v4(b).to_string());
        } else if (len == 16) {
            boost::asio::ip::address_v6::bytes_type b;
            std::copy_n(data, 16, b.begin());
            facts.san_ips.insert(boost::asio::ip::address_v6(b).to_string());
        } else {
            throw ValueError("subjectAltName holds an IP entry of " + std::to_string(len) + " octets");
        }
    }
    return facts;
}

std::string read_file(const std::string& path) {
    std::ifstream in(platform::path_from_utf8(path), std::ios::binary);
    if (!in) throw OSError("cannot open " + path);
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw OSError("cannot read " + path);
    return data;
}

bool cert_is_valid(const std::string& cert_path) {
    try {
        X509Ptr x = parse_pem(read_file(cert_path));
        if (X509_cmp_time(X509_get0_notAfter(x.get()), nullptr) <= 0) return false;
        return X509_get_ext_by_NID(x.get(), NID_subject_alt_name, -1) >= 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace quorvel::certificates
