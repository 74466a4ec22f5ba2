#include "host/task.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/text.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/trim.h"
#include "base/utf8.h"
#include "base/settings.h"

namespace quorvel::host_setup {

namespace fs = std::filesystem;

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string task_definition(std::string_view task_name, std::string_view delay,
                            std::string_view recheck, std::string_view command,
                            std::string_view arguments) {
    return fmt::format(fmt::runtime(TASK_XML), fmt::arg("task_name", xml_escape(task_name)),
                       fmt::arg("delay", delay), fmt::arg("recheck", recheck),
                       fmt::arg("command", xml_escape(command)),
                       fmt::arg("arguments", xml_escape(arguments)));
}

namespace {

void put_unit(std::string& out, std::uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

// One code point read from `text` at `i` (advanced past it); throws on a
// malformed, overlong or surrogate sequence.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    const Utf8Char c = next_utf8(text.substr(i));
    if (!c.valid) throw ValueError("the task definition is not valid UTF-8");
    i += c.length;
    return c.code;
}

// Removes the definition file when registration ends, however it ends.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

const char* flag_text(bool value) { return value ? "True" : "False"; }

}  // namespace

std::string definition_file_bytes(std::string_view document) {
    std::string out;
    out.reserve(document.size() * 2 + 64);
    put_unit(out, 0xFEFF);
    for (std::size_t i = 0; i < document.size();) {
        const std::uint32_t cp = next_code_point(document, i);
        if (cp == '\n') {
            put_unit(out, '\r');
            put_unit(out, '\n');
        } else if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            put_unit(out, 0xD800 + (v >> 10));
            put_unit(out, 0xDC00 + (v & 0x3FF));
        } else {
            put_unit(out, cp);
        }
    }
    return out;
}

platform::CommandResult _register_task(const std::string& task_name, const std::string& command,
                                       const std::string& arguments, const std::string& delay) {
    const std::string document = task_definition(task_name, delay, RECHECK_INTERVAL, command, arguments);
    RemoveOnExit file{platform::temp_dir() / platform::path_from_utf8(task_name + "-task.xml")};
    {
        const std::string bytes = definition_file_bytes(document);
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (out) out.close();
        if (!out) {
            const int error = errno;
            throw OSError("cannot write the task definition " + platform::utf8_from_path(file.path) + ": " +
                          (error != 0 ? std::generic_category().message(error) : "write failed"));
        }
    }
    return platform::run({platform::system_tool("schtasks"), "/Create", "/TN", task_name, "/XML",
                          platform::utf8_from_path(file.path), "/F"});
}

bool ensure_task() {
    if (!platform::is_windows()) return false;
    if (!platform::is_admin()) {
        log("ensure_task: skipped (not elevated)");
        return false;
    }
    bool exists = false;
    try {
        exists = platform::run({platform::system_tool("schtasks"), "/Query", "/TN", TASK_NAME}).status == 0;
    } catch (const std::exception&) {
        // A query that cannot run only changes the words of the next line.
    }
    log(fmt::format("ensure_task: task '{}' exists={} -> {}", TASK_NAME, flag_text(exists),
                    exists ? "updating" : "creating"));
    try {
        const std::string command = platform::utf8_from_path(platform::host().executable_path());
        const platform::CommandResult r = _register_task(TASK_NAME, command, "--service", START_DELAY);
        if (r.status == 0) {
            log(fmt::format("ensure_task: OK - boot trigger +{} as SYSTEM (runs with no logon), NO execution "
                            "time limit (never auto-stopped), runs on battery, auto-restart on failure",
                            START_DELAY));
            return true;
        }
        log(fmt::format("ensure_task: FAILED rc={} out={} err={}", r.status, trim(r.out),
                        trim(r.err)),
            "error");
    } catch (const std::exception& e) {
        log(std::string("ensure_task: exception ") + e.what(), "error");
    }
    return false;
}

}  // namespace quorvel::host_setup
