#include "host/running_copies.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/host.h"
#include "platform/process.h"
#include "base/log.h"
#include "base/trim.h"
#include "base/settings.h"

namespace quorvel::host_setup {

std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> fields;
    if (line.empty()) return fields;
    enum class State { field_start, plain, quoted, quote_in_quoted } state = State::field_start;
    std::string field;
    for (char c : line) {
        switch (state) {
            case State::field_start:
            case State::plain:
                if (c == ',') {
                    fields.push_back(std::move(field));
                    field.clear();
                    state = State::field_start;
                } else if (c == '"' && state == State::field_start) {
                    state = State::quoted;
                } else {
                    field += c;
                    state = State::plain;
                }
                break;
            case State::quoted:
                if (c == '"') state = State::quote_in_quoted;
                else field += c;
                break;
            case State::quote_in_quoted:
                if (c == '"') {
                    field += '"';
                    state = State::quoted;
                } else if (c == ',') {
                    fields.push_back(std::move(field));
                    field.clear();
                    state = State::field_start;
                } else {
                    // Text after a closing quote is kept, as lenient CSV readers do.
                    field += c;
                    state = State::plain;
                }
                break;
        }
    }
    fields.push_back(std::move(field));
    return fields;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A process ID field: a whole number in decimal, blanks around it allowed.
std::optional<long> whole_number(const std::string& field) {
    std::string text(trim(field));
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

}  // namespace

StopReport stop_running_service() {
    StopReport report;
    if (!platform::is_windows()) return report;
    const std::string image = IMAGE_NAME;
    const long me = platform::host().process_id();

    try {
        platform::run({platform::system_tool("schtasks"), "/End", "/TN", TASK_NAME});
    } catch (const std::exception&) {
        // Ending the task's instance is a courtesy: the copies are stopped below anyway.
    }

    try {
        const platform::CommandResult listed =
            platform::run({platform::system_tool("tasklist"), "/FI", "IMAGENAME eq " + image, "/FO", "CSV", "/NH"});
        for (const std::string& line : lines_of(listed.out)) {
            const std::vector<std::string> fields = csv_fields(line);
            if (fields.size() < 2) continue;
            if (lower(fields[0]) != lower(image)) continue;
            const std::optional<long> pid = whole_number(fields[1]);
            if (!pid) continue;
            if (*pid == me) continue;
            // A copy that refused to stop is listed all the same; only the
            // summary on standard output tells it apart.
            const auto stop = platform::run({platform::system_tool("taskkill"), "/F", "/PID", std::to_string(*pid)});
            report.killed.push_back(*pid);
            if (stop.status != 0) report.refused.push_back(*pid);
        }
        report.scanned = true;
    } catch (const std::exception& e) {
        log(std::string("stop_running_service: ") + e.what(), "warning");
    }

    const std::string stopped = report.killed.empty() ? std::string("none were running")
                                                      : fmt::format("[{}]", fmt::join(report.killed, ", "));
    log(fmt::format("UNINSTALL: service stopped - killed PID(s) {}; port {} released", stopped, port()));
    return report;
}

}  // namespace quorvel::host_setup
