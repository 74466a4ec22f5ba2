// The printer link against fake printers on their own loopback addresses,
// the test receipt, and the print width setting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>


#include "epos/epos_print.h"
#include "epos/printer_link.h"
#include "base/errors.h"
#include "base/log.h"
#include "support/epos_fixtures.h"
#include "support/fake_printer.h"
#include "support/child.h"
#include "support/skip.h"
#include "support/log_capture.h"

namespace quorvel::epos {
namespace {

using testing::FakePrinter;
using testing::to_hex;

// The printer logger's lines as "[LEVEL] message" while it lives.
struct PrinterLog : testing::LogCapture {
    PrinterLog() : LogCapture(printer_logger()) {}
};

template <typename E>
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(no error of the expected kind)";
}

TEST(PrinterLink, DeliversTheJobAndLogsIt) {
    FakePrinter printer;
    const PrinterLog log;
    const std::string job = testing::from_hex("1B 74 00 48 65 6C 6C 6F 0A") + std::string(300000, 'x');
    deliver_job(printer.address(), job);
    EXPECT_EQ(printer.wait_for_job(), job);
    deliver_job(printer.address(), "");
    EXPECT_EQ(printer.wait_for_job(), "");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[INFO] PRINTER OK: sent 300009 bytes to " + printer.address() + ":9100",
                               "[INFO] PRINTER OK: sent 0 bytes to " + printer.address() + ":9100"}));
}

TEST(PrinterLink, TestReceiptIsTheFixed38Bytes) {
    FakePrinter printer;
    const PrinterLog log;
    send_test_receipt(printer.address());
    EXPECT_EQ(to_hex(printer.wait_for_job().value_or("(none)")), testing::TEST_RECEIPT_HEX);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO] TEST PRINT OK: sent to " + printer.address() + ":9100"});
}

TEST(PrinterLink, PrinterOffIsRefusedAtOnce) {
    const std::string address = testing::free_loopback_address();
    const PrinterLog log;
    EXPECT_EQ(failure_of<NetworkError>([&] { deliver_job(address, "x"); }), "Connection refused");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[ERROR] PRINTER ERROR: cannot reach " + address +
                                                    ":9100 - Connection refused."});
    // The test print passes its error on without a log line.
    EXPECT_EQ(failure_of<NetworkError>([&] { send_test_receipt(address); }), "Connection refused");
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(PrinterLink, DroppedConnectionAttemptTimesOut) {
    FakePrinter printer(FakePrinter::Mode::drops_packets);
    const PrinterLog log;
    EXPECT_EQ(failure_of<TimeoutError>([&] { deliver_job(printer.address(), "x"); }), "timed out");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[ERROR] PRINTER ERROR: timed out after 5s connecting to " +
                                                    printer.address() +
                                                    ":9100 - printer off, wrong IP, or firewalled."});
    EXPECT_EQ(failure_of<TimeoutError>([&] { send_test_receipt(printer.address()); }), "timed out");
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(PrinterLink, PrinterThatStopsReadingTimesOutWhileSending) {
    FakePrinter printer(FakePrinter::Mode::stops_reading);
    const PrinterLog log;
    const std::string job(64 << 20, '\n');
    EXPECT_EQ(failure_of<TimeoutError>([&] { deliver_job(printer.address(), job); }), "timed out");
    EXPECT_EQ(printer.connections(), 1u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[ERROR] PRINTER ERROR: timed out after 5s connecting to " +
                                                    printer.address() +
                                                    ":9100 - printer off, wrong IP, or firewalled."});
}

// Names that /etc/hosts cannot answer would go to a resolver off this
// machine, so this case runs again inside a network namespace of its own.
TEST(PrinterLink, AddressesThatCannotBeResolvedCannotBeReached) {
    if (!std::getenv("QUORVEL_TEST_IN_NETNS")) {
        if (testing::run_command({"/usr/bin/unshare", "-n", "/bin/true"}).status != 0)
            QUORVEL_SKIP("no network namespaces here");
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        testing::ChildOptions options;
        options.env["QUORVEL_TEST_IN_NETNS"] = "1";
        const auto run = testing::run_command(
            {"/usr/bin/unshare", "-n", "--", self, "--gtest_filter=PrinterLink.AddressesThatCannotBeResolvedCannotBeReached"},
            options);
        EXPECT_EQ(run.status, 0) << "the run inside the namespace failed:\n" << run.out << run.err;
        return;
    }

    const PrinterLog log;
    for (const std::string address :
         {"printer.invalid", "192.168.1.50:9100", "::1", "fe80::1", "", "10.0.0.300"}) {
        const std::string error = failure_of<NetworkError>([&] { deliver_job(address, "x"); });
        EXPECT_NE(error, "(no error of the expected kind)") << address;
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "[ERROR] PRINTER ERROR: cannot reach " + address + ":9100 - " + error + ".");
    }
    // An address of this host whose network is down here.
    EXPECT_THROW(deliver_job("127.0.0.1", "x"), NetworkError);
}

TEST(PrintWidth, ReadFromTheEnvironment) {
    const struct {
        const char* value;  // nullptr: unset
        std::int64_t width;  // -999: an error
    } cases[] = {
        {nullptr, 512}, {"576", 576}, {" 576 ", 576}, {"0", 0},   {"-5", -5},     {"+384", 384},
        {"", -999},     {"abc", -999}, {"512px", -999}, {"5.5", -999}, {"5 12", -999},
    };
    for (const auto& c : cases) {
        if (c.value)
            setenv("QUORVEL_PRINT_WIDTH", c.value, 1);
        else
            unsetenv("QUORVEL_PRINT_WIDTH");
        if (c.width == -999) {
            EXPECT_THROW(load_print_width(), ValueError) << c.value;
        } else {
            EXPECT_EQ(load_print_width(), c.width) << (c.value ? c.value : "(unset)");
            EXPECT_EQ(print_width(), c.width);
        }
    }
    unsetenv("QUORVEL_PRINT_WIDTH");
}

}  // namespace
}  // namespace quorvel::epos
