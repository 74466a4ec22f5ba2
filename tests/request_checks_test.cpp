// Checks on request values before they are trusted: transfer codings and
// printer addresses.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/log_text.h"
#include "service/request_checks.h"

namespace quorvel::http {
namespace {

TEST(RequestChecks, TransferCodings) {
    struct Case {
        std::vector<std::string> lines;  // one Transfer-Encoding field each
        unsigned refused;                // 0: taken
    };
    const Case cases[] = {
        {{}, 0},
        {{"chunked"}, 0},
        {{"Chunked"}, 0},
        {{" chunked ,"}, 0},
        {{"gzip"}, 400},
        {{"chunked, identity"}, 400},
        {{"chunked", "gzip"}, 400},
        {{"chunked, chunked"}, 400},
        {{""}, 400},
        {{"gzip, chunked"}, 501},
        {{"gzip", "chunked"}, 501},
        {{"x;q=1, chunked"}, 501},
    };
    for (const auto& c : cases) {
        boost::beast::http::fields fields;
        std::string shown;
        for (const auto& line : c.lines) {
            fields.insert(boost::beast::http::field::transfer_encoding, line);
            shown += "[" + line + "]";
        }
        const auto refusal = transfer_encoding_refusal(fields);
        EXPECT_EQ(refusal ? refusal->status : 0u, c.refused) << shown;
    }
}

TEST(RequestChecks, PrinterAddressesWithControlCharactersAreRefused) {
    EXPECT_NO_THROW(check_printer_address("192.168.2.245"));
    EXPECT_NO_THROW(check_printer_address("printer.shop.lan"));
    for (std::string bad : {std::string("127.0.0.1\0.example", 19), std::string("127.0.0.1\n"),
                            std::string("\x7F"), std::string("a\tb")})
        EXPECT_THROW(check_printer_address(bad), ValueError) << log_value(bad);
}

}  // namespace
}  // namespace quorvel::http
