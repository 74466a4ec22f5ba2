// The real host, but with the executable (and so the installation directory)
// at a path of the test's choosing, and optionally its own temporary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"

namespace quorvel::testing {

class RelocatedHost : public platform::Host {
public:
    explicit RelocatedHost(std::filesystem::path exe, std::optional<std::filesystem::path> temp = std::nullopt)
        : exe_(std::move(exe)), temp_(std::move(temp)) {}

    bool is_windows() const override { return real().is_windows(); }
    bool is_admin() const override { return real().is_admin(); }
    void hide_console() const override {}
    platform::CommandResult run(const std::vector<std::string>& args) const override { return real().run(args); }
    std::filesystem::path executable_path() const override { return exe_; }
    std::filesystem::path temp_dir() const override { return temp_ ? *temp_ : real().temp_dir(); }
    long process_id() const override { return real().process_id(); }

private:
    static const platform::Host& real() { return platform::real_host(); }
    std::filesystem::path exe_;
    std::optional<std::filesystem::path> temp_;
};

}  // namespace quorvel::testing
