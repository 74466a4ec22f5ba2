#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/host.h"
#include "support/child.h"
#include "support/install_dir.h"
#include "support/skip.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::ChildOptions;
using quorvel::testing::InstallDir;
using quorvel::testing::run_command;

std::string banner_line(const std::string& log, const std::string& label) {
    auto at = log.find(label);
    if (at == std::string::npos) return "<no line " + label + ">";
    return log.substr(at, log.find('\n', at) - at);
}

TEST(Platform, RealHostOnPosix) {
    namespace p = quorvel::platform;
    EXPECT_FALSE(p::is_windows());
    EXPECT_FALSE(p::is_admin());
    p::hide_console();
    p::hide_console();
    EXPECT_EQ(p::real_host().process_id(), static_cast<long>(getpid()));
    EXPECT_TRUE(p::is_compiled());
    EXPECT_EQ(p::base_dir(), fs::canonical("/proc/self/exe").parent_path().string());
}

TEST(Platform, TempDirFollowsTheEnvironment) {
    const char* saved = std::getenv("TMPDIR");
    setenv("TMPDIR", "/var/tmp", 1);
    EXPECT_EQ(quorvel::platform::temp_dir(), fs::path("/var/tmp"));
    unsetenv("TMPDIR");
    unsetenv("TEMP");
    unsetenv("TMP");
    EXPECT_EQ(quorvel::platform::temp_dir(), fs::path("/tmp"));
    if (saved) setenv("TMPDIR", saved, 1);
}

// Started from elsewhere (as the boot task starts it), the executable still
// finds its own folder.
TEST(Platform, BaseDirIgnoresTheCurrentDirectory) {
    InstallDir dir;
    ChildOptions options;
    options.cwd = "/";
    auto r = run_command({dir.exe().string(), "--uninstall"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(banner_line(dir.read("quorvel.log"), "  install dir    : "),
              "  install dir    : " + dir.path().string());
}

// The address probe in network namespaces of the test's own: the route and
// the host name are set there, and no name lookup leaves the machine.
TEST(Platform, LocalAddressesFromRouteAndHostName) {
    if (run_command({"/usr/bin/unshare", "-n", "-u", "-m", "/bin/true"}).status != 0)
        QUORVEL_SKIP("no network namespaces here");
    struct Case { const char* name; const char* setup; const char* expected; };
    const Case cases[] = {
        {"no route, name unresolvable", "hostname quorvel-nohost", "NONE DETECTED (network down?)"},
        {"no route, name is localhost", "hostname localhost", "['127.0.0.1']"},
        {"route, name unresolvable: outbound address alone",
         "hostname quorvel-nohost && ip link set lo up && ip route add default dev lo src 127.0.0.5",
         "['127.0.0.5']"},
        {"outbound address equal to the name's: listed once",
         "hostname localhost && ip link set lo up && ip route add default dev lo src 127.0.0.1",
         "['127.0.0.1']"},
        {"both sources, sorted as text",
         "hostname localhost && ip link set lo up && ip route add default dev lo src 127.0.0.100",
         "['127.0.0.1', '127.0.0.100']"},
        {"route without a source address reports 0.0.0.0, which is dropped",
         "hostname quorvel-nohost && ip link set lo up && ip route add default dev lo",
         "NONE DETECTED (network down?)"},
    };
    for (const auto& c : cases) {
        InstallDir dir;
        // Name lookups go to loopback, where nothing answers, and fail at once.
        dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
        std::string script = "mount --bind \"$1\" /etc/resolv.conf && " + std::string(c.setup) +
                             " && exec \"$0\" --uninstall";
        auto r = run_command({"/usr/bin/unshare", "-n", "-u", "-m", "/bin/sh", "-c", script, dir.exe().string(),
                              dir.file("resolv.conf").string()});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(banner_line(dir.read("quorvel.log"), "  this box's IPs : "),
                  std::string("  this box's IPs : ") + c.expected)
            << c.name;
    }
}

}  // namespace
