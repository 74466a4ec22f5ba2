#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "support/spawn.h"

namespace quorvel::testing {

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    SpawnOptions spawn_options;
    spawn_options.env = options.env;
    spawn_options.cwd = options.cwd;
    spawn_options.redirects.push_back(Redirect::copy(in[0], 0));
    if (options.stdout_file)
        spawn_options.redirects.push_back(Redirect::write_to(1, options.stdout_file->string()));
    else
        spawn_options.redirects.push_back(Redirect::copy(out[1], 1));
    spawn_options.redirects.push_back(Redirect::copy(err[1], 2));
    try {
        pid_ = spawn(argv, spawn_options);
    } catch (...) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (options.stdout_file) {
        ::close(out_);
        out_ = -1;
    }
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        finish();
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

void Child::write_stdin(const std::string& text) {
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) < 0) throw std::runtime_error("write to child failed");
}

void Child::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void Child::read_some(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&result_.out, &result_.err};
    int* owners[2] = {&out_, &err_};
    if (::poll(fds, 2, timeout_ms) <= 0) return;
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
            ::close(fds[i].fd);
            *owners[i] = -1;
        }
    }
}

bool Child::wait_for_stdout(const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (result_.out.find(text) == std::string::npos) {
        if (out_ < 0 || std::chrono::steady_clock::now() > end) return false;
        read_some(100);
    }
    return true;
}

void Child::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

RunResult Child::finish(bool close_input) {
    if (close_input) close_stdin();
    while (out_ >= 0 || err_ >= 0) read_some(-1);
    close_stdin();
    if (pid_ > 0) {
        result_.status = wait_status(pid_);
        pid_ = -1;
    }
    return result_;
}

RunResult run_command(const std::vector<std::string>& argv, const ChildOptions& options) {
    Child child(argv, options);
    return child.finish();
}

}  // namespace quorvel::testing
