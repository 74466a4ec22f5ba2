#include "support/printing_service.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/epos_fixtures.h"
#include "support/http_client.h"
#include "support/proc_stats.h"

namespace quorvel::testing {

void PrintingService::start(bool tls, ServerProcess::Env env, std::vector<std::string> launcher) {
    dir_.write("printer_ip.txt", printer_.address());
    if (!tls) std::filesystem::create_directories(dir_.file("cert.pem") / "blocked");
    env["QUORVEL_PRINTER_IP"] = std::nullopt;
    server_ = std::make_unique<ServerProcess>(dir_, std::move(env), 0, std::move(launcher));
    ASSERT_TRUE(server_->serving()) << server_->err();
    ASSERT_EQ(server_->tls(), tls) << server_->err();
    pid_ = pid_of(dir_.exe());
    ASSERT_GT(pid_, 0);
    // The first job brings up what stays: worker threads, the log file.
    expect_prints();
    baseline_ = settled_descriptors(pid_);
}

void PrintingService::expect_prints() {
    const std::string text = "Job " + std::to_string(++jobs_);
    const HttpReply reply =
        http_request(server_->port(), server_->tls(), "POST", "/cgi-bin/epos/service.cgi",
                     epos_document("<text>" + text + "</text><cut/>"),
                     {{"Content-Type", "text/plain;charset=UTF-8"}, {"Origin", "https://pos.test"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, SUCCESS_ENVELOPE);
    EXPECT_EQ(reply.header("Access-Control-Allow-Private-Network"), "true");
    const auto job = printer_.wait_for_job();
    ASSERT_TRUE(job.has_value()) << "the printer got nothing";
    EXPECT_EQ(*job, from_hex(TEXT_START_HEX) + text + "\n" + from_hex(CUT_HEX));
}

void PrintingService::expect_descriptors_back() {
    const int now = descriptors_back_to(pid_, baseline_);
    EXPECT_LE(now, baseline_) << "descriptors before: " << baseline_ << ", after: " << now;
}

}  // namespace quorvel::testing
