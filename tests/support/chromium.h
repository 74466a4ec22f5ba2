// Headless Chromium for tests: a home folder of its own (NSS database with the
// box's certificate trusted), and a browser driven over the DevTools protocol
// on a pipe, so no debugging port is ever opened.
//
//   prepare_chromium_home(home, dir.file("cert.pem"));
//   Chromium browser(home);
//   ChromiumTab tab = browser.open_tab();
//   tab.navigate("https://127.0.0.1:" + port + "/");
//   tab.type_into("#ip", "127.1.2.3");
//   tab.click("#go");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::testing {

using Json = nlohmann::json;

// Flags of every headless run here: as root, without sandbox, GPU or any
// traffic of the browser's own (updates, sync, QUIC probing).
const std::vector<std::string>& chromium_flags();
// The same flags as one command-line text, each with a blank in front.
std::string chromium_flags_text();

// Full path of `tool` found on PATH; empty when absent.
std::filesystem::path find_tool(const std::string& tool);
// Whether chromium and certutil (libnss3-tools) are installed.
bool have_chromium();

// Makes `home` a Chromium home with an empty NSS database; with `cert`, the
// certificate is imported under the certutil trust string `trust`. "CP,,"
// trusts it as Windows' root store does: as authority and self-signed peer.
// Throws std::runtime_error with certutil's output when that fails.
void prepare_chromium_home(const std::filesystem::path& home, const std::filesystem::path& cert = {},
                           const std::string& trust = "CP,,");

class ChromiumTab;

class Chromium {
public:
    // Starts the browser with HOME=`home`, its profile in `home`/profile and
    // its output in `home`/chromium.log. Throws when it does not come up.
    explicit Chromium(const std::filesystem::path& home, const std::vector<std::string>& extra_flags = {});
    // Closes the browser, or kills its process group when it does not end.
    ~Chromium();
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // One protocol command; returns its result, throws std::runtime_error
    // with the protocol's error or when no answer comes within `limit`.
    Json call(const std::string& method, const Json& params = Json::object(), const std::string& session = {},
              std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits for an event `method` of `session` not taken before; throws on time-out.
    Json wait_event(const std::string& method, const std::string& session,
                    std::chrono::seconds limit = std::chrono::seconds(30));
    // Takes every event `method` of `session` received so far.
    std::vector<Json> take_events(const std::string& method, const std::string& session);

    // A new tab on about:blank with the Page, Runtime and Network domains on.
    ChromiumTab open_tab();
    // The browser's own output so far, for failure messages.
    std::string log() const;

private:
    Json read_message(std::chrono::steady_clock::time_point deadline);
    void stop();

    std::filesystem::path home_;
    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::string pending_;
    std::deque<Json> events_;
    int next_id_ = 0;
};

class ChromiumTab {
public:
    ChromiumTab(Chromium& browser, std::string session) : browser_(browser), session_(std::move(session)) {}

    // Loads `url` and waits for its load event; throws with the network error.
    void navigate(const std::string& url);
    // Value of a script expression (promises awaited); throws when it throws.
    Json evaluate(const std::string& expression);
    // Evaluates `expression` until its value is truthy, then returns it;
    // throws when that does not happen within `limit` (a guard against hangs).
    Json wait_until(const std::string& expression, std::chrono::seconds limit = std::chrono::seconds(30));
    // Focuses the element matched by `selector` and types `text` into it.
    void type_into(const std::string& selector, const std::string& text);
    // A left click with the mouse at the centre of the element's box.
    void click(const std::string& selector);
    // Presses and releases the Enter key in the focused element.
    void press_enter();
    // Saves the visible page as a PNG.
    void screenshot(const std::filesystem::path& png);

    Chromium& browser() { return browser_; }
    const std::string& session() const { return session_; }

private:
    Chromium& browser_;
    std::string session_;
};

}  // namespace quorvel::testing
