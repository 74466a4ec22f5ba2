// Faults against the running service: hostile or broken clients, printers
// that fail in the ways real ones do, running out of descriptors or disk.
// After each, the service must still answer, print the next job byte-exact,
// and hold no more open descriptors than before.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_printer.h"
#include "support/http_client.h"
#include "support/epos_fixtures.h"
#include "support/printing_service.h"
#include "support/proc_stats.h"
#include "support/raw_socket.h"
#include "support/skip.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TEXT_START = from_hex(TEXT_START_HEX);
const std::string CUT = from_hex(CUT_HEX);

const HeaderList POS_HEADERS = {{"Content-Type", "text/plain;charset=UTF-8"},
                                {"Origin", "https://pos.test"}};

// The first bytes a TLS client sends: a ClientHello, made by OpenSSL.
std::string client_hello() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);  // the SSL object owns both now
    SSL_set_connect_state(ssl.get());
    SSL_do_handshake(ssl.get());  // wants to read the answer: fine
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

class Faults : public ::testing::Test, protected PrintingService {
protected:
    void SetUp() override { start(true); }
};

TEST_F(Faults, GarbageAndPlainHttpOnTheTlsPort) {
    std::mt19937 random(7);
    std::string garbage(4096, '\0');
    for (auto& c : garbage) c = static_cast<char>(random());
    const std::string looks_like_tls = "\x16\x03\x01\x00\x05" + std::string(5, '\xff');
    for (const std::string& bytes :
         {garbage, std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), looks_like_tls}) {
        RawSocket socket(server_->port());
        ASSERT_TRUE(socket.send(bytes));
        EXPECT_TRUE(socket.closed_by_peer()) << "still open after " << bytes.size() << " bad bytes";
    }
    {
        RawSocket quiet(server_->port());  // connects and leaves at once
    }
    expect_recovered();
}

// The parser's message quotes the broken tag, raw bytes and all; the client
// must still be able to read the failure envelope.
TEST_F(Faults, MalformedDocumentsGetReadableFailureEnvelopes) {
    for (const std::string& body : {std::string("<s:Envelo\xff\xfe\x01pe><broken"), std::string(""),
                                    std::string("<a\xc3(b/>"), epos_document("<text align=\"\x01\">x</text>")}) {
        const HttpReply reply = http_request(server_->port(), true, "POST", "/cgi-bin/epos/service.cgi",
                                             body, POS_HEADERS);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.rfind(FAILURE_ENVELOPE_HEAD, 0), 0u) << reply.body;
        xmlDoc* doc = xmlReadMemory(reply.body.data(), static_cast<int>(reply.body.size()), nullptr,
                                    nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        EXPECT_NE(doc, nullptr) << "not well-formed: " << reply.body;
        xmlFreeDoc(doc);
    }
    EXPECT_EQ(printer_.connections(), 1u);
    expect_recovered();
}

// A BMP header of 54 bytes declaring 0 x 8,388,736 pixels: widened to the
// print width it would take half a gigabyte. It is skipped, the rest prints.
TEST_F(Faults, PictureTooLargeToWidenIsSkipped) {
    const std::string bmp = "Qk02AAAAAAAAADYAAAAoAAAAAAAAAIAAgAABABgAAAAAAAAAAAATCwAAEwsAAAAAAAAAAAAA";
    const HttpReply reply =
        http_request(server_->port(), true, "POST", "/cgi-bin/epos/service.cgi",
                     epos_document("<image>" + bmp + "</image><text>after</text><cut/>"), POS_HEADERS);
    EXPECT_EQ(reply.body, SUCCESS_ENVELOPE);
    const auto job = printer_.wait_for_job();
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(*job, TEXT_START + "after\n" + CUT);
    // Standard output is written by its own thread: the line may follow the answer.
    EXPECT_TRUE(server_->wait_for_out("Skipping image: Image too large")) << server_->out();
    expect_recovered();
}

TEST_F(Faults, TlsHandshakeCutOffMidway) {
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 100u);
    {
        RawSocket half(server_->port());
        ASSERT_TRUE(half.send(hello.substr(0, hello.size() / 2)));
        std::this_thread::sleep_for(300ms);
    }
    {
        // The whole hello, then gone before the handshake completes.
        RawSocket whole(server_->port());
        ASSERT_TRUE(whole.send(hello));
        EXPECT_FALSE(whole.receive_some().empty()) << "no ServerHello";
    }
    expect_recovered();
}

TEST_F(Faults, SlowHeadersDoNotHoldOthersAndAreDroppedInTheEnd) {
    HttpConnection slow(server_->port(), true);
    const std::string head = "POST /cgi-bin/epos/service.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    const auto started = std::chrono::steady_clock::now();
    bool dropped = false;
    bool others_served = false;
    for (std::size_t i = 0; !dropped && std::chrono::steady_clock::now() - started < 50s; ++i) {
        try {
            slow.write_raw(std::string(1, i < head.size() ? head[i] : 'a'));
        } catch (const std::exception&) {
            dropped = true;
            break;
        }
        if (i == 3) {
            // Others get their answers while the slow client trickles.
            expect_prints();
            others_served = true;
        }
        std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(others_served);
    EXPECT_TRUE(dropped) << "the slow client was still connected after 50 s";
    slow.close();
    expect_recovered();
}

TEST_F(Faults, BodyLargerThanTheLimitIsRefused) {
    // One byte beyond the limit of 16 MiB, announced: refused on the header.
    const std::string head = "POST /cgi-bin/epos/service.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: 16777217\r\n\r\n";
    {
        HttpConnection big(server_->port(), true);
        big.write_raw(head);
        EXPECT_EQ(big.receive().status, 413);
    }
    {
        // The same body sent whole regardless: the connection ends, whether
        // the client still reads the answer or meets a reset.
        HttpConnection big(server_->port(), true);
        try {
            big.write_raw(head);
            for (int i = 0; i < 17; ++i) big.write_raw(std::string(1 << 20, 'x'));
            big.write_raw("x");
            (void)big.receive();
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(printer_.connections(), 1u) << "only the first job may have reached the printer";
    expect_recovered();
}

TEST_F(Faults, ThousandIdleConnections) {
    if (!allow_descriptors(1200)) QUORVEL_SKIP("this test needs 1,200 descriptors");
    std::vector<std::unique_ptr<RawSocket>> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<RawSocket>(server_->port()));
    // The service's own limit decides whether it can take one more meanwhile.
    std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
    std::string line;
    long soft = 0;
    while (std::getline(limits, line))
        if (line.rfind("Max open files", 0) == 0) soft = std::strtol(line.c_str() + 26, nullptr, 10);
    if (soft > 1100) expect_prints();
    idle.clear();
    expect_recovered();
}

TEST_F(Faults, RunningOutOfDescriptorsAndRecovering) {
    if (!allow_descriptors(600)) QUORVEL_SKIP("this test needs 600 descriptors");
    // Room for 40 more descriptors than the service holds now, its event
    // loops' own included.
    const auto room = static_cast<rlim_t>(open_descriptors(pid_) + 40);
    const rlimit lim{room, room};
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &lim, nullptr), 0);
    std::vector<std::unique_ptr<RawSocket>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawSocket>(server_->port()));
    std::this_thread::sleep_for(500ms);
    idle.clear();
    expect_recovered();
    EXPECT_TRUE(server_->wait_for_log("Out of file descriptors: new connections are closed at once")) << server_->err();
}

struct BadPrinter {
    const char* name;
    std::optional<FakePrinter::Mode> mode;  // none: nothing listens
};

void PrintTo(const BadPrinter& printer, std::ostream* os) { *os << printer.name; }

class FaultyPrinters : public Faults, public ::testing::WithParamInterface<BadPrinter> {};

TEST_P(FaultyPrinters, JobFailsWithItsEnvelopeAndTheNextOnePrints) {
    std::optional<FakePrinter> bad;
    std::string address;
    if (GetParam().mode) {
        bad.emplace(*GetParam().mode);
        address = bad->address();
    } else {
        address = free_loopback_address();
    }
    dir_.write("printer_ip.txt", address);
    // Larger than any socket buffers, so a printer that stops reading stalls it.
    const HttpReply reply = http_request(server_->port(), true, "POST", "/cgi-bin/epos/service.cgi",
                                         epos_document(R"(<text>lost</text><feed line="16000000"/><cut/>)"),
                                         POS_HEADERS);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.rfind(FAILURE_ENVELOPE_HEAD, 0), 0u) << reply.body;
    EXPECT_TRUE(server_->wait_for_log("PRINT FAILED -> " + address));

    dir_.write("printer_ip.txt", printer_.address());
    expect_recovered();
    if (bad) bad.reset();
}

INSTANTIATE_TEST_SUITE_P(Printers, FaultyPrinters,
                         ::testing::Values(BadPrinter{"Off", std::nullopt},
                                           BadPrinter{"DropsTheConnectAttempt",
                                                      FakePrinter::Mode::drops_packets},
                                           BadPrinter{"StopsReading", FakePrinter::Mode::stops_reading},
                                           BadPrinter{"ResetsMidJob", FakePrinter::Mode::resets_midway}),
                         [](const auto& info) { return std::string(info.param.name); });

// The log's disk fills up while the service runs. Root writes through file
// permissions, so the installation lives on a small file system of its own,
// mounted in a mount namespace private to this test, and a filler file takes
// its last free block.
class FullDisk : public Faults {
protected:
    void SetUp() override {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            QUORVEL_SKIP("no mount namespace here (needs root)");
        const auto exe_size = fs::file_size(dir_.exe());
        const std::string options = "size=" + std::to_string(exe_size + (4 << 20));
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0)
            QUORVEL_SKIP("cannot mount a tmpfs here");
        mounted_ = true;
        fs::copy_file(QUORVEL_EXE, dir_.exe());
        fs::create_directories(dir_.path() / "resources");
        fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "resources" / "capabilities_win.json",
                      dir_.path() / "resources" / "capabilities_win.json");
        start(true);
    }
    void TearDown() override {
        server_.reset();
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }

    // Writes until the file system is full.
    void fill() {
        std::ofstream filler(dir_.file("filler"), std::ios::binary);
        const std::string block(64 << 10, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }

    bool mounted_ = false;
};

TEST_F(FullDisk, LogThatCannotBeWrittenStopsNothing) {
    const auto log_size = fs::file_size(dir_.file("quorvel.log"));
    fill();
    for (int i = 0; i < 3; ++i) expect_prints();
    // Nothing could be added to the log, and the service went on regardless.
    EXPECT_LE(fs::file_size(dir_.file("quorvel.log")), log_size + (64 << 10));
    expect_descriptors_back();

    fs::remove(dir_.file("filler"));
    expect_recovered();
    // Lines are written again once there is room.
    EXPECT_GE(count_of(dir_.read("quorvel.log"), "PRINT OK -> "), 2);
}

}  // namespace
}  // namespace quorvel::testing
