#include "support/fake_host.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::testing {

namespace fs = std::filesystem;

FakeWindows::FakeWindows() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-fakewin-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    temp = folder_ / "Users" / u8"Zo\u00e9" / "AppData" / "Local" / "Temp";
    fs::create_directories(temp);
    base_ = folder_ / "Program Files" / u8"Caisse Zo\u00e9 \u03a9";
    fs::create_directories(base_);
    exe = base_ / "QuorvelEPOSPrinter.exe";
    platform::set_host(this);
}

FakeWindows::~FakeWindows() {
    platform::set_host(nullptr);
    for (const auto& [name, value] : saved_env_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void FakeWindows::script(Args prefix, Scripted answer) { scripted_.emplace_back(std::move(prefix), std::move(answer)); }

void FakeWindows::set_env(const std::string& name, const char* value) {
    if (!saved_env_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
}

std::vector<Args> FakeWindows::calls_of(const std::string& program) const {
    std::vector<Args> found;
    for (const auto& c : calls)
        if (!c.empty() && c[0] == tool(program)) found.push_back(c);
    return found;
}

std::vector<std::string> FakeWindows::temp_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp)) names.push_back(entry.path().filename().string());
    return names;
}

platform::CommandResult FakeWindows::run(const Args& args) const {
    calls.push_back(args);
    for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
        const Args& prefix = it->first;
        if (prefix.size() > args.size() || !std::equal(prefix.begin(), prefix.end(), args.begin())) continue;
        const Scripted answer = it->second;
        scripted_.erase(it);
        if (answer.cannot_start) throw platform::CommandError("[WinError 2] The system cannot find the file specified");
        return {answer.status, answer.out, answer.err};
    }
    return simulate(args);
}

namespace {

bool has(const Args& args, std::size_t i, const std::string& value) { return args.size() > i && args[i] == value; }

std::string arg_after(const Args& args, const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

platform::CommandResult FakeWindows::simulate(const Args& args) const {
    // Only the system folder's own tools are known; a bare name or a copy
    // elsewhere is not found.
    const fs::path started = args.at(0);
    const std::string name = started.stem().string();
    if (started.string() != tool(name))
        throw platform::CommandError("[WinError 2] The system cannot find the file specified");
    const std::string& program = name;
    const platform::CommandResult denied{1, "", "ERROR: Access is denied.\r\n"};
    if (program == "schtasks") {
        const std::string name = arg_after(args, "/TN");
        const bool known = tasks.count(name) > 0;
        if (has(args, 1, "/Query"))
            return known ? platform::CommandResult{0, "TaskName  Status\r\n" + name + "  Running\r\n", ""}
                         : platform::CommandResult{1, "", "ERROR: The system cannot find the file specified.\r\n"};
        if (has(args, 1, "/Create")) {
            if (!admin) return denied;
            const fs::path file = arg_after(args, "/XML");
            if (!fs::exists(file)) return {1, "", "ERROR: The system cannot find the file specified.\r\n"};
            tasks[name] = read_bytes(file);
            return {0, "SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\r\n", ""};
        }
        if (has(args, 1, "/Delete")) {
            if (!known) return {1, "", "ERROR: The system cannot find the file specified.\r\n"};
            if (!admin) return denied;
            tasks.erase(name);
            return {0, "SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\r\n", ""};
        }
        if (has(args, 1, "/Run") || has(args, 1, "/End"))
            return known ? platform::CommandResult{0, "SUCCESS\r\n", ""}
                         : platform::CommandResult{1, "", "ERROR: The system cannot find the file specified.\r\n"};
        return {1, "", "ERROR: Invalid argument/option.\r\n"};
    }
    if (program == "netsh") {
        // Showing needs no elevation; an unknown name gives status 1.
        if (has(args, 3, "show") && has(args, 4, "rule")) {
            const std::string name = args.size() > 5 ? args[5] : "";
            const bool known = std::any_of(rules.begin(), rules.end(),
                                           [&](const Args& r) { return !r.empty() && r[0] == name; });
            return known ? platform::CommandResult{0, "\r\nRule Name: " + name + "\r\nOk.\r\n\r\n", ""}
                         : platform::CommandResult{1, "\r\nNo rules match the specified criteria.\r\n\r\n", ""};
        }
        if (!admin) return {1, "The requested operation requires elevation (Run as administrator).\r\n", ""};
        if (has(args, 3, "delete") && has(args, 4, "rule")) {
            const std::string name = args.size() > 5 ? args[5] : "";
            const auto before = rules.size();
            std::erase_if(rules, [&](const Args& r) { return !r.empty() && r[0] == name; });
            if (rules.size() == before) return {1, "\r\nNo rules match the specified criteria.\r\n\r\n", ""};
            return {0, "\r\nDeleted " + std::to_string(before - rules.size()) + " rule(s).\r\nOk.\r\n\r\n", ""};
        }
        if (has(args, 3, "add") && has(args, 4, "rule")) {
            rules.emplace_back(args.begin() + 5, args.end());
            return {0, "Ok.\r\n\r\n", ""};
        }
        return {1, "The following command was not found.\r\n", ""};
    }
    if (program == "certutil") {
        if (!admin) return denied;
        const fs::path file = args.back();
        if (!has(args, 1, "-addstore") || !fs::is_regular_file(file))
            return {-2147024894, "CertUtil: -addstore command FAILED: 0x80070002 (WIN32: 2 ERROR_FILE_NOT_FOUND)\r\n", ""};
        root_store.push_back(read_bytes(file));
        return {0, "Root \"Trusted Root Certification Authorities\"\r\nCertUtil: -addstore command completed successfully.\r\n", ""};
    }
    if (program == "tasklist") {
        std::string out;
        for (const auto& [image, id] : processes)
            out += "\"" + image + "\",\"" + std::to_string(id) + "\",\"Services\",\"0\",\"12,345 K\"\r\n";
        if (out.empty()) out = "INFO: No tasks are running which match the specified criteria.\r\n";
        return {0, out, ""};
    }
    if (program == "taskkill") {
        const std::string id = arg_after(args, "/PID");
        auto it = std::find_if(processes.begin(), processes.end(),
                               [&](const auto& p) { return std::to_string(p.second) == id; });
        if (it == processes.end()) return {128, "", "ERROR: The process \"" + id + "\" not found.\r\n"};
        processes.erase(it);
        return {0, "SUCCESS: The process with PID " + id + " has been terminated.\r\n", ""};
    }
    throw platform::CommandError("[WinError 2] The system cannot find the file specified");
}

}  // namespace quorvel::testing
