// The real host, but with the executable (and so the installation directory)
// at a path of the test's choosing, and optionally its own temporary folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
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
    std::filesystem::path system_dir() const override { return real().system_dir(); }
    long process_id() const override { return real().process_id(); }

private:
    static const platform::Host& real() { return platform::real_host(); }
    std::filesystem::path exe_;
    std::optional<std::filesystem::path> temp_;
};

// The real host installed in a new temporary folder of the test's own (the
// installation directory and the temporary directory both). It is the host
// from construction to destruction, which removes the folder again.
class TempInstallHost final : public RelocatedHost {
public:
    explicit TempInstallHost(const std::string& stem = "quorvel-install") : TempInstallHost(make_folder(stem), 0) {}
    ~TempInstallHost() override {
        platform::set_host(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TempInstallHost(const TempInstallHost&) = delete;
    TempInstallHost& operator=(const TempInstallHost&) = delete;

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(dir / name, std::ios::binary) << content;
    }

    const std::filesystem::path dir;

private:
    TempInstallHost(const std::filesystem::path& folder, int)
        : RelocatedHost(folder / "QuorvelEPOSPrinter", folder), dir(folder) {
        platform::set_host(this);
    }
    static std::filesystem::path make_folder(const std::string& stem) {
        std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }
};

}  // namespace quorvel::testing
