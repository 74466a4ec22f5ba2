#include "support/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "epos/base64.h"
#include "support/child.h"
#include "support/spawn.h"

namespace quorvel::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string>& chromium_flags() {
    static const std::vector<std::string> flags = {
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
    };
    return flags;
}

std::string chromium_flags_text() {
    std::string text;
    for (const auto& flag : chromium_flags()) text += " " + flag;
    return text;
}

fs::path find_tool(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / tool;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

bool have_chromium() { return !find_tool("chromium").empty() && !find_tool("certutil").empty(); }

void prepare_chromium_home(const fs::path& home, const fs::path& cert, const std::string& trust) {
    const fs::path nssdb = home / ".pki" / "nssdb";
    fs::create_directories(nssdb);
    const std::string db = "sql:" + nssdb.string();
    const std::string certutil = find_tool("certutil").string();
    auto must = [](const RunResult& r, const char* what) {
        if (r.status != 0) throw std::runtime_error(std::string(what) + " failed: " + r.out + r.err);
    };
    must(run_command({certutil, "-d", db, "-N", "--empty-password"}), "certutil -N");
    if (!cert.empty())
        must(run_command({certutil, "-d", db, "-A", "-t", trust, "-n", "quorvel", "-i", cert.string()}),
             "certutil -A");
}

namespace {

// A descriptor number above the three standard ones and the two the
// browser expects, so that moving ours to 3 and 4 cannot overwrite another.
int high_fd(int fd) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    if (moved < 0) throw std::runtime_error("fcntl failed");
    return moved;
}

}  // namespace

Chromium::Chromium(const fs::path& home, const std::vector<std::string>& extra_flags) : home_(home) {
    const fs::path chromium = find_tool("chromium");
    if (chromium.empty()) throw std::runtime_error("chromium is not installed");
    fs::create_directories(home_);

    // Socket pairs rather than pipes: a write to a browser that has died
    // fails with an error instead of a SIGPIPE that would end the test.
    int to[2], from[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from) != 0)
        throw std::runtime_error("socketpair failed");
    for (int* fd : {&to[0], &to[1], &from[0], &from[1]}) *fd = high_fd(*fd);

    std::vector<std::string> args = {chromium.string()};
    args.insert(args.end(), chromium_flags().begin(), chromium_flags().end());
    args.push_back("--user-data-dir=" + (home_ / "profile").string());
    args.push_back("--remote-debugging-pipe");
    args.insert(args.end(), extra_flags.begin(), extra_flags.end());
    args.push_back("about:blank");
    const std::string log_path = (home_ / "chromium.log").string();
    SpawnOptions options;
    options.env = {{"HOME", home_.string()}};
    // The browser reads commands from descriptor 3 and writes to 4.
    options.redirects = {Redirect::read_from(0, "/dev/null"), Redirect::write_to(1, log_path), Redirect::copy(1, 2),
                         Redirect::copy(to[1], 3), Redirect::copy(from[1], 4)};
    // A group of its own: the renderer and helper processes end with it.
    options.own_process_group = true;
    try {
        pid_ = spawn(args, options);
    } catch (const std::exception&) {
        for (int fd : {to[0], to[1], from[0], from[1]}) ::close(fd);
        throw std::runtime_error("cannot start chromium");
    }
    ::close(to[1]);
    ::close(from[1]);
    to_browser_ = to[0];
    from_browser_ = from[0];
    try {
        call("Browser.getVersion", Json::object(), {}, std::chrono::seconds(60));
    } catch (...) {
        stop();
        throw;
    }
}

Chromium::~Chromium() { stop(); }

void Chromium::stop() {
    if (pid_ > 0) {
        try {
            call("Browser.close", Json::object(), {}, std::chrono::seconds(5));
        } catch (const std::exception&) {
            // Already gone or not answering: the kill below ends it.
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        bool ended = false;
        while (!ended && Clock::now() < deadline) {
            ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Helpers left behind, or the browser itself when it hangs.
        ::kill(-pid_, SIGKILL);
        if (!ended) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (to_browser_ >= 0) ::close(to_browser_);
    if (from_browser_ >= 0) ::close(from_browser_);
    to_browser_ = from_browser_ = -1;
}

std::string Chromium::log() const {
    std::ifstream in(home_ / "chromium.log", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Json Chromium::read_message(Clock::time_point deadline) {
    for (;;) {
        auto end = pending_.find('\0');
        if (end != std::string::npos) {
            Json message = Json::parse(pending_.substr(0, end));
            pending_.erase(0, end + 1);
            return message;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw std::runtime_error("chromium did not answer in time");
        pollfd p{from_browser_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        if (ready <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(from_browser_, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("chromium closed its pipe:\n" + log());
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

Json Chromium::call(const std::string& method, const Json& params, const std::string& session,
                    std::chrono::seconds limit) {
    const int id = ++next_id_;
    Json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text.push_back('\0');
    for (std::size_t sent = 0; sent < text.size();) {
        ssize_t n = ::send(to_browser_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot write to chromium (" + method + ")");
        sent += static_cast<std::size_t>(n);
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        Json answer = read_message(deadline);
        if (!answer.contains("id")) {
            events_.push_back(std::move(answer));
            continue;
        }
        if (answer["id"] != id) continue;
        if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
        return answer.value("result", Json::object());
    }
}

Json Chromium::wait_event(const std::string& method, const std::string& session, std::chrono::seconds limit) {
    auto matches = [&](const Json& e) {
        return e.value("method", "") == method && e.value("sessionId", "") == session;
    };
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (matches(*it)) {
            Json event = std::move(*it);
            events_.erase(it);
            return event;
        }
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        Json message = read_message(deadline);
        if (message.contains("id")) continue;
        if (matches(message)) return message;
        events_.push_back(std::move(message));
    }
}

std::vector<Json> Chromium::take_events(const std::string& method, const std::string& session) {
    std::vector<Json> taken;
    std::deque<Json> rest;
    for (auto& e : events_) {
        if (e.value("method", "") == method && e.value("sessionId", "") == session) taken.push_back(std::move(e));
        else rest.push_back(std::move(e));
    }
    events_ = std::move(rest);
    return taken;
}

ChromiumTab Chromium::open_tab() {
    const std::string target = call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
    const std::string session = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
    for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"})
        call(domain, Json::object(), session);
    return ChromiumTab(*this, session);
}

void ChromiumTab::navigate(const std::string& url) {
    browser_.take_events("Page.loadEventFired", session_);
    Json result = browser_.call("Page.navigate", {{"url", url}}, session_);
    if (result.contains("errorText"))
        throw std::runtime_error("navigating to " + url + ": " + result["errorText"].get<std::string>());
    browser_.wait_event("Page.loadEventFired", session_);
}

Json ChromiumTab::evaluate(const std::string& expression) {
    Json result = browser_.call(
        "Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session_);
    if (result.contains("exceptionDetails"))
        throw std::runtime_error("script failed: " + result["exceptionDetails"].dump());
    return result["result"].value("value", Json());
}

Json ChromiumTab::wait_until(const std::string& expression, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        Json value = evaluate(expression);
        bool truthy = !value.is_null() && value != false && value != "" && value != 0;
        if (truthy) return value;
        if (Clock::now() > deadline) throw std::runtime_error("still false after waiting: " + expression);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChromiumTab::type_into(const std::string& selector, const std::string& text) {
    evaluate("document.querySelector(" + Json(selector).dump() + ").focus()");
    browser_.call("Input.insertText", {{"text", text}}, session_);
}

void ChromiumTab::click(const std::string& selector) {
    Json centre = evaluate("(() => { const r = document.querySelector(" + Json(selector).dump() +
                           ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    const double x = centre[0], y = centre[1];
    browser_.call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}, session_);
    for (const char* type : {"mousePressed", "mouseReleased"})
        browser_.call("Input.dispatchMouseEvent",
                      {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}, session_);
}

void ChromiumTab::press_enter() {
    const Json key = {{"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
    Json down = key;
    down["type"] = "keyDown";
    down["text"] = "\r";
    Json up = key;
    up["type"] = "keyUp";
    browser_.call("Input.dispatchKeyEvent", down, session_);
    browser_.call("Input.dispatchKeyEvent", up, session_);
}

void ChromiumTab::screenshot(const fs::path& png) {
    Json shot = browser_.call("Page.captureScreenshot", {{"format", "png"}}, session_);
    const auto bytes = epos::decode_base64(shot["data"].get<std::string>());
    std::ofstream out(png, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + png.string());
}

}  // namespace quorvel::testing
