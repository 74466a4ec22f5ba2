// The service as browsers meet it, in headless Chromium against the real
// executable over its own trusted TLS certificate: the home page clicked
// like a person would, and a point-of-sale page from another origin posting
// a receipt the way the Odoo client does.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/chromium.h"
#include "support/epos_fixtures.h"
#include "support/fake_printer.h"
#include "support/install_dir.h"
#include "support/server_process.h"
#include "support/skip.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The page's colours as getComputedStyle reports them.
const char* const RED = "rgb(255, 107, 107)";     // #ff6b6b
const char* const GREEN = "rgb(139, 232, 91)";    // #8be85b
const char* const GREY = "rgb(154, 160, 166)";    // #9aa0a6

const std::string NATIVE = "/cgi-bin/epos/service.cgi?devid=local_printer";

// `pair` written `count` times, blank-separated.
std::string repeat(const std::string& pair, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + pair;
    return out;
}

// A receipt as the point-of-sale client renders it: one 384 x 2 raster
// (rows of F0 and of 0F bytes) and a feed cut, in the client's envelope.
const std::string RECEIPT =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
    "<image width=\"384\" height=\"2\" align=\"center\">" +
    base64(std::string(48, '\xF0') + std::string(48, '\x0F')) +
    "</image><cut type=\"feed\"/></epos-print></s:Body></s:Envelope>";
// Centred on 512 dots: 8 blank bytes either side of each row.
const std::string RECEIPT_BYTES =
    "1D 76 30 00 40 00 02 00 " +
    repeat("00", 8) + " " + repeat("F0", 48) + " " + repeat("00", 8) + " " +
    repeat("00", 8) + " " + repeat("0F", 48) + " " + repeat("00", 8) +
    " 0A 0A 0A 0A 1D 56 00";

// The point-of-sale side: sends the envelope as a plain string body, so the
// browser labels it text/plain, and reads the answer as the client does.
const std::string POS_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Point of sale</title></head>
<body><p>Point of sale</p>
<script>
async function printReceipt(url, envelope) {
  try {
    const res = await fetch(url, {method: 'POST', body: envelope});
    const doc = new DOMParser().parseFromString(await res.text(), 'application/xml');
    const response = doc.querySelector('response');
    if (!response) return {error: 'no response element'};
    return {success: response.getAttribute('success'), code: response.getAttribute('code')};
  } catch (e) {
    return {error: e.message};
  }
}
</script></body></html>
)HTML";

// A static web server on 127.0.0.1 and a port of its own: the other origin.
// Every GET gets the same page; each connection is served on its own thread
// so that a speculative connection of the browser holds up nothing.
class OriginServer {
public:
    explicit OriginServer(std::string page) : page_(std::move(page)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot start the origin server");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~OriginServer() {
        ::write(wake_[1], "x", 1);
        thread_.join();
        for (auto& t : connections_) t.join();
        ::close(fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    OriginServer(const OriginServer&) = delete;
    OriginServer& operator=(const OriginServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Waits for `fd` or the stop signal; false on stop or after 10 s.
    bool ready(int fd) const {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        return ::poll(p, 2, 10000) > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP));
    }
    void accept_loop() {
        while (ready(fd_)) {
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) connections_.emplace_back([this, conn] { serve(conn); });
        }
    }
    void serve(int conn) const {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && ready(conn)) {
            ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        if (request.find("\r\n\r\n") != std::string::npos) {
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                       std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
            ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(conn);
    }

    std::string page_;
    int fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

// The running service (TLS with the certificate it makes at its first
// start) and a browser whose NSS database trusts that certificate.
class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_chromium()) QUORVEL_SKIP("needs chromium and certutil (scripts/deps.sh --tests)");
        server_.emplace(dir_, ServerProcess::Env{{"QUORVEL_PRINTER_IP", std::nullopt},
                                                 {"QUORVEL_PRINT_WIDTH", std::nullopt}});
        ASSERT_TRUE(server_->serving()) << server_->err();
        ASSERT_TRUE(server_->tls()) << "the box makes its own certificate at the first start";
        prepare_chromium_home(dir_.path() / "chromium", dir_.file("cert.pem"));
    }

    ChromiumTab start_browser(const std::vector<std::string>& flags = {}) {
        browser_.emplace(dir_.path() / "chromium", flags);
        return browser_->open_tab();
    }
    std::string box_url(const std::string& target) const {
        return "https://127.0.0.1:" + std::to_string(server_->port()) + target;
    }

    InstallDir dir_;
    std::optional<ServerProcess> server_;
    std::optional<Chromium> browser_;  // ends before the folder holding its home goes
};

// The result line of the home page: its text and its colour.
const char* const RESULT_LINE =
    "(() => { const o = document.getElementById('out');"
    " return {text: o.textContent, colour: getComputedStyle(o).color}; })()";

TEST_F(BrowserTest, HomePageShowsEachOutcomeOfATestPrint) {
    FakePrinter printer;
    FakePrinter silent(FakePrinter::Mode::drops_packets);
    const std::string off = free_loopback_address();
    ChromiumTab tab = start_browser();
    tab.navigate(box_url("/"));

    const Json page = tab.evaluate(R"((() => {
        const s = (q) => document.querySelector(q);
        return {title: document.title, heading: s('h1').textContent, sub: s('.sub').textContent,
                placeholder: s('#ip').placeholder, button: s('button').textContent, out: s('#out').textContent,
                forms: document.forms.length, background: getComputedStyle(document.body).backgroundColor,
                buttonColour: getComputedStyle(s('button')).backgroundColor};
    })())");
    EXPECT_EQ(page["title"], "Quorvel EPOS");
    EXPECT_EQ(page["heading"], "Quorvel EPOS");
    EXPECT_EQ(page["sub"], "Send a test print");
    EXPECT_EQ(page["placeholder"], "Printer IP (e.g. 192.168.2.245)");
    EXPECT_EQ(page["button"], "Test print");
    EXPECT_EQ(page["out"], "");
    EXPECT_EQ(page["forms"], 0) << "only the button may send";
    EXPECT_EQ(page["background"], "rgb(15, 17, 19)");
    EXPECT_EQ(page["buttonColour"], "rgb(34, 93, 171)");

    // Enter in the entry sends nothing: only the click below reaches the printer.
    tab.type_into("#ip", printer.address());
    tab.press_enter();
    tab.evaluate("document.getElementById('ip').value = ''");

    const struct {
        std::string entry;
        std::string text;
        const char* colour;
    } cases[] = {
        {"", "Enter a printer IP", RED},
        {"   ", "Enter a printer IP", RED},
        {"  " + printer.address() + "  ", "Test print sent to " + printer.address() + ":9100", GREEN},
        {off, "Test print failed: Connection refused", RED},
        // Encoded by the page, decoded by the server: then no route matches.
        {"a/b", "Not Found", RED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("entry '" + c.entry + "'");
        tab.evaluate("document.getElementById('ip').value = ''; document.getElementById('out').textContent = ''");
        if (!c.entry.empty()) tab.type_into("#ip", c.entry);
        tab.click("#go");
        tab.wait_until("(() => { const t = document.getElementById('out').textContent;"
                       " return t !== '' && t !== 'Sending\\u2026'; })()");
        const Json line = tab.evaluate(RESULT_LINE);
        EXPECT_EQ(line["text"], c.text);
        EXPECT_EQ(line["colour"], c.colour);
        if (std::string(c.colour) == GREEN) {
            EXPECT_EQ(to_hex(printer.wait_for_job().value_or("")), TEST_RECEIPT_HEX);
            const fs::path shot = fs::path(::testing::TempDir()) / "quorvel-home-page.png";
            tab.screenshot(shot);
            std::cout << "Screenshot of the home page after a test print: " << shot.string() << std::endl;
        }
    }

    // While the printer has not answered, the line says so in grey.
    tab.evaluate("document.getElementById('ip').value = ''");
    tab.type_into("#ip", silent.address());
    tab.click("#go");
    const Json pending = tab.evaluate(RESULT_LINE);
    EXPECT_EQ(pending["text"], "Sending\u2026");
    EXPECT_EQ(pending["colour"], GREY);

    EXPECT_EQ(printer.connections(), 1u);
    const std::string log = server_->err();
    EXPECT_EQ(count_of(log, "\"GET /test-print/"), 3) << log;
    EXPECT_THAT(log, HasSubstr("\"GET /test-print/" + printer.address() + " HTTP/1.1\" 200"));
    EXPECT_THAT(log, HasSubstr("\"GET /test-print/a%2Fb HTTP/1.1\" 404"));
}

// The value of header `name` in a protocol header object, any spelling.
std::string header(const Json& headers, const std::string& name) {
    for (const auto& [key, value] : headers.items())
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value.get<std::string>();
    return "<absent>";
}

std::string print_call(const std::string& url) {
    return "printReceipt(" + Json(url).dump() + ", " + Json(RECEIPT).dump() + ")";
}

TEST_F(BrowserTest, ReceiptFromAnotherOriginReachesThePrinter) {
    OriginServer pos(POS_PAGE);
    FakePrinter printer;
    dir_.write("printer_ip.txt", printer.address());
    ChromiumTab tab = start_browser();
    tab.navigate(pos.origin() + "/");

    const Json printed = tab.evaluate(print_call(box_url(NATIVE)));
    EXPECT_EQ(printed, Json({{"success", "true"}, {"code", "0"}}));
    EXPECT_EQ(to_hex(printer.wait_for_job().value_or("")), RECEIPT_BYTES);

    // What went over the wire: a simple request (no pre-flight) labelled
    // text/plain, answered for any origin and for private networks.
    const auto sent = browser_->take_events("Network.requestWillBeSent", tab.session());
    const auto it = std::find_if(sent.begin(), sent.end(), [](const Json& e) {
        return e["params"]["request"]["url"].get<std::string>().find("service.cgi") != std::string::npos;
    });
    ASSERT_NE(it, sent.end());
    EXPECT_EQ((*it)["params"]["request"]["method"], "POST");
    EXPECT_EQ(header((*it)["params"]["request"]["headers"], "Content-Type"), "text/plain;charset=UTF-8");
    bool answered = false;
    for (const auto& e : browser_->take_events("Network.responseReceived", tab.session())) {
        const Json& response = e["params"]["response"];
        if (response["url"].get<std::string>().find("service.cgi") == std::string::npos) continue;
        answered = true;
        EXPECT_EQ(header(response["headers"], "Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(header(response["headers"], "Access-Control-Allow-Private-Network"), "true");
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(count_of(server_->err(), "\"OPTIONS "), 0);

    // A printer that is off: the client reads the failure from the envelope.
    dir_.write("printer_ip.txt", free_loopback_address());
    EXPECT_EQ(tab.evaluate(print_call(box_url(NATIVE))), Json({{"success", "false"}, {"code", "500"}}));
}

// A point-of-sale page from a public origin (the shop's cloud point of sale)
// reaches the box on loopback only once the browser allows it; then the
// receipt prints as from a neighbouring origin.
TEST_F(BrowserTest, PublicOriginPrintsOnceLoopbackAccessIsAllowed) {
    OriginServer pos(POS_PAGE);
    FakePrinter printer;
    dir_.write("printer_ip.txt", printer.address());
    ChromiumTab tab =
        start_browser({"--ip-address-space-overrides=127.0.0.1:" + std::to_string(pos.port()) + "=public"});
    tab.navigate(pos.origin() + "/");

    // Refused by the browser itself: proof that the page counts as public.
    EXPECT_EQ(tab.evaluate(print_call(box_url(NATIVE))), Json({{"error", "Failed to fetch"}}));
    EXPECT_EQ(count_of(server_->err(), "PRINT request"), 0);

    browser_->call("Browser.grantPermissions", {{"permissions", {"loopbackNetwork"}}, {"origin", pos.origin()}});
    EXPECT_EQ(tab.evaluate(print_call(box_url(NATIVE))), Json({{"success", "true"}, {"code", "0"}}));
    EXPECT_EQ(to_hex(printer.wait_for_job().value_or("")), RECEIPT_BYTES);
}

}  // namespace
}  // namespace quorvel::testing
