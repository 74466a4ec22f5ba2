#include "support/install_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

InstallDir::InstallDir() : InstallDir(std::string()) {}

InstallDir::InstallDir(const std::string& folder_name) {
    std::string pattern = (fs::temp_directory_path() / "quorvel-install-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    path_ = folder_name.empty() ? root_ : root_ / fs::path(std::u8string(folder_name.begin(), folder_name.end()));
    fs::create_directories(path_);
    // A hard link where the file system allows: a copy is some 100 MB per test.
    const fs::path built = QUORVEL_EXE;
    std::error_code ec;
    fs::create_hard_link(built, exe(), ec);
    if (ec) fs::copy_file(built, exe());
    fs::create_directories(path_ / "resources");
    fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "resources" / "capabilities_win.json",
                  path_ / "resources" / "capabilities_win.json");
}

InstallDir::~InstallDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

std::string InstallDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void InstallDir::write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
}

RunResult run_exe(const InstallDir& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<std::string> argv{dir.exe().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.env = env;
    return run_command(argv, options);
}

}  // namespace quorvel::testing
