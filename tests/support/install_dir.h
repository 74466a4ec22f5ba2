// A temporary installation folder holding the executable (hard-linked where
// the file system allows, else copied) and its resources, as the shop's box
// has it; removed again at the end of the test. Tests must not write to the
// executable's file: it may be the build's own.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

class InstallDir {
public:
    // A fresh temporary folder; with `folder_name`, a folder of that name
    // (UTF-8) inside a fresh temporary folder that holds nothing else.
    InstallDir();
    explicit InstallDir(const std::string& folder_name);
    ~InstallDir();
    InstallDir(const InstallDir&) = delete;
    InstallDir& operator=(const InstallDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The temporary folder that holds the installation folder (the same one
    // when no name was given).
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path exe() const { return path_ / "QuorvelEPOSPrinter"; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }
    std::string read(const std::string& name) const;
    void write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path root_;
    std::filesystem::path path_;
};

// What a finished run of the executable left behind.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the executable with `args` and extra environment settings (a value of
// nullopt removes the variable), standard input closed, and waits for it.
RunResult run_exe(const InstallDir& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace quorvel::testing
