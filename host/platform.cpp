#include "host/platform.h"
// Placeholder: the real host facts are filled in by the foundation work.
namespace quorvel::platform {
namespace {
class StubHost final : public Host {
public:
    bool is_windows() const override { return false; }
    bool is_admin() const override { return false; }
    void hide_console() const override {}
    CommandResult run(const std::vector<std::string>& args) const override { return run_process(args); }
    std::filesystem::path executable_path() const override { return std::filesystem::read_symlink("/proc/self/exe"); }
    std::filesystem::path temp_dir() const override { return std::filesystem::temp_directory_path(); }
    long process_id() const override { return 0; }
};
const Host* current = nullptr;
}  // namespace
const Host& real_host() { static StubHost h; return h; }
const Host& host() { return current ? *current : real_host(); }
void set_host(const Host* replacement) { current = replacement; }
std::string base_dir() { return host().executable_path().parent_path().string(); }
bool is_compiled() { return true; }
std::set<std::string> local_ipv4s() { return {}; }
}  // namespace quorvel::platform
