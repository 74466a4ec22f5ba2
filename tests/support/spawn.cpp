#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace quorvel::testing {

namespace {

std::vector<std::string> environment_with(const EnvChanges& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& s : texts) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

class Actions {
public:
    Actions() { posix_spawn_file_actions_init(&a_); }
    ~Actions() { posix_spawn_file_actions_destroy(&a_); }
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
    posix_spawn_file_actions_t* get() { return &a_; }

private:
    posix_spawn_file_actions_t a_;
};

class Attributes {
public:
    explicit Attributes(bool own_group) {
        posix_spawnattr_init(&a_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&a_, &none);
        posix_spawnattr_setsigdefault(&a_, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_group) {
            posix_spawnattr_setpgroup(&a_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&a_, flags);
    }
    ~Attributes() { posix_spawnattr_destroy(&a_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    const posix_spawnattr_t* get() const { return &a_; }

private:
    posix_spawnattr_t a_;
};

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(options.env);
    auto argp = pointers(args);
    auto envp = pointers(env);

    Actions actions;
    for (const auto& r : options.redirects) {
        switch (r.kind) {
            case Redirect::Kind::read_file:
                posix_spawn_file_actions_addopen(actions.get(), r.fd, r.path.c_str(), O_RDONLY, 0);
                break;
            case Redirect::Kind::write_file:
                posix_spawn_file_actions_addopen(actions.get(), r.fd, r.path.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
                break;
            case Redirect::Kind::copy_of:
                posix_spawn_file_actions_adddup2(actions.get(), r.from, r.fd);
                break;
        }
    }
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());
    const Attributes attributes(options.own_process_group);

    pid_t pid = -1;
    if (posix_spawn(&pid, argp[0], actions.get(), attributes.get(), argp.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + argv.at(0));
    return pid;
}

int wait_status(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace quorvel::testing
