#include "support/server_process.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/spawn.h"

namespace quorvel::testing {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int count_of(const std::string& haystack, const std::string& text) {
    int n = 0;
    for (auto pos = haystack.find(text); pos != std::string::npos; pos = haystack.find(text, pos + 1))
        ++n;
    return n;
}

std::vector<std::string> log_messages(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        // "YYYY-MM-DD HH:MM:SS " is 20 characters.
        if (line.size() > 20 && line[4] == '-' && line[13] == ':') lines.push_back(line.substr(20));
    }
    return lines;
}

ServerProcess::ServerProcess(const InstallDir& dir, Env env, int port, std::vector<std::string> launcher)
    : out_path_((dir.path() / "server.out").string()),
      err_path_((dir.path() / "server.err").string()),
      port_(port),
      configured_port_(port) {
    env["QUORVEL_PORT"] = std::to_string(port_);
    SpawnOptions options;
    options.env = env;
    options.redirects = {Redirect::read_from(0, "/dev/null"), Redirect::write_to(1, out_path_),
                         Redirect::write_to(2, err_path_)};
    launcher.push_back(dir.exe().string());
    pid_ = spawn(launcher, options);

    const std::string serving = "Serving on ";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        std::string log = err();
        const auto at = log.find(serving);
        const auto line_end = at == std::string::npos ? at : log.find('\n', at);
        if (line_end != std::string::npos) {
            // "Serving on https://0.0.0.0:50123 (Press CTRL+C to quit)"
            const std::string line = log.substr(at, line_end - at);
            const auto colon = line.find(':', line.find("://") + 3);
            port_ = std::atoi(line.c_str() + colon + 1);
            serving_ = port_ > 0;
            tls_ = line.find("Serving on https://") != std::string::npos;
            return;
        }
        int wstatus = 0;
        if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            RunResult r;
            r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            r.out = out();
            r.err = err();
            result_ = r;
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string ServerProcess::out() const { return slurp(out_path_); }
std::string ServerProcess::err() const { return slurp(err_path_); }

bool ServerProcess::wait_for_log(const std::string& text, int count, std::chrono::seconds limit) const {
    return wait_for(&ServerProcess::err, text, count, limit);
}

bool ServerProcess::wait_for_out(const std::string& text, int count, std::chrono::seconds limit) const {
    return wait_for(&ServerProcess::out, text, count, limit);
}

bool ServerProcess::wait_for(std::string (ServerProcess::*output)() const, const std::string& text,
                             int count, std::chrono::seconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (count_of((this->*output)(), text) >= count) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        if (pid_ > 0) {
            // Peek only: the status is collected by wait().
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_)
                return count_of((this->*output)(), text) >= count;
        } else {
            return count_of((this->*output)(), text) >= count;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ServerProcess::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

RunResult ServerProcess::wait() {
    if (!result_) {
        RunResult r;
        r.status = wait_status(pid_);
        pid_ = -1;
        r.out = out();
        r.err = err();
        result_ = r;
    }
    return *result_;
}

}  // namespace quorvel::testing
