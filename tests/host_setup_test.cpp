// The host steps against a simulated Windows: boot task, firewall rule,
// stopping copies, and the install, uninstall and renewal sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/certificates.h"
#include "host/host_setup.h"
#include "platform/host.h"
#include "base/errors.h"
#include "base/settings.h"
#include "support/fake_host.h"
#include "support/foreign_cert.h"
#include "support/install_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::Args;
using testing::FakeWindows;
using testing::LogCapture;
using testing::Scripted;

// The expected task definition with plain \n line ends, as task_definition returns it.
// TaskDefinition.FilledByteForByte compares it directly, and
// FirstInstallRegistersTaskOpensPortAndStartsTask compares it after crlf(), because the file
// handed to schtasks has \r\n. Any change to the template, even one space of indentation, has to
// be made here as well.
const std::string kTaskDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Description>Quorvel EPOS Printer - local print middleware (long-running service).</Description>\n"
    "    <URI>\\QuorvelEPOSPrinter</URI>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <BootTrigger>\n"
    "      <Enabled>true</Enabled>\n"
    "      <Delay>PT1M</Delay>\n"
    "    </BootTrigger>\n"
    "    <TimeTrigger>\n"
    "      <StartBoundary>2020-01-01T00:00:00</StartBoundary>\n"
    "      <Enabled>true</Enabled>\n"
    "      <Repetition>\n"
    "        <Interval>PT15M</Interval>\n"
    "        <StopAtDurationEnd>false</StopAtDurationEnd>\n"
    "      </Repetition>\n"
    "    </TimeTrigger>\n"
    "  </Triggers>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <UserId>S-1-5-18</UserId>\n"
    "      <RunLevel>HighestAvailable</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
    "    <IdleSettings>\n"
    "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
    "      <RestartOnIdle>false</RestartOnIdle>\n"
    "    </IdleSettings>\n"
    "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
    "    <Enabled>true</Enabled>\n"
    "    <Hidden>false</Hidden>\n"
    "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
    "    <WakeToRun>false</WakeToRun>\n"
    "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
    "    <Priority>7</Priority>\n"
    "    <RestartOnFailure>\n"
    "      <Interval>PT1M</Interval>\n"
    "      <Count>3</Count>\n"
    "    </RestartOnFailure>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>C:\\Program Files\\Quorvel\\QuorvelEPOSPrinter.exe</Command>\n"
    "      <Arguments>--service</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

// Shows bytes as two-digit upper-case hex with single spaces between them, so that a failed
// comparison can be read: the bytes FF and FE give "FF FE". The loop takes each byte as unsigned
// char because a signed char above 0x7F would give a negative index into the digits.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// UTF-8 text out of UTF-16LE bytes (surrogate pairs joined); a unit that
// cannot be decoded shows as '?'.
std::string utf8_from_utf16le(const std::string& bytes) {
    std::string out;
    // Reads the 16-bit unit at byte offset i with the low byte first: the bytes 3D D8 give 0xD83D.
    // The shift binds tighter than the |, so only the high byte is moved. The caller must make
    // sure that i + 1 is within the string.
    const auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    };
    // Walks two bytes at a time. An odd byte left at the end does not make a unit and is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::uint32_t cp = unit(i);
        // A high surrogate counts only if a complete low surrogate follows it. The check on i + 3
        // comes first, so that unit(i + 2) does not read past the end. A lone half of either kind
        // falls to the next branch and becomes '?'.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
            // Joins the two halves. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            // Skips the low half, which is already used; the loop's own step then passes the high
            // half.
            i += 2;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            out += '?';
            continue;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            // Two-byte form, for example U+00E9: 0xC0 | 0xE9 >> 6 is C3, and 0x80 | 0x29 is A9.
            // The longer forms below work the same way, with six more bits in each further byte.
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string crlf(std::string text) {
    // After the insertion the \n stands at i + 1, so i += 2 continues behind it; a smaller step
    // would find the same \n again and not end. "a\nb" is matched at 1, becomes "a\r\nb", and the
    // search goes on from 3. The input must have bare \n ends, since an existing \r would be
    // doubled.
    for (std::size_t i = 0; (i = text.find('\n', i)) != std::string::npos; i += 2) text.insert(i, "\r");
    return text;
}

// The lines of the host steps themselves; the certificate steps log their own.
std::vector<std::string> setup_lines(const LogCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
        // Cuts off the level, so "[INFO] FIREWALL: ..." is tested as "FIREWALL: ...". The tag has
        // to open the message; a tag mentioned further on does not count. The line that is kept
        // still has its level, which the tests compare too.
        const auto message = line.substr(line.find("] ") + 2);
        for (const char* tag : {"ensure_task:", "FIREWALL:", "do_setup:", "UNINSTALL:", "stop_running_service:"})
            if (message.rfind(tag, 0) == 0) lines.push_back(line);
    }
    return lines;
}

// Reads in binary mode so that the bytes compare exactly with what the fake root store holds. A
// file that cannot be opened gives an empty string, not an error.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Windows' own tools are started from the system folder by their full path:
// by name alone, a copy in the executable's folder or the current directory
// would be found first.
std::string tool(const std::string& name) { return "C:/Windows/System32/" + name + ".exe"; }

// The one certutil call that the trust step is expected to make for a certificate path. Its last
// argument is the exact path, which the tests with folders that are not ASCII rely on.
Args trust_call(const std::string& cert) { return {tool("certutil"), "-addstore", "-f", "Root", cert}; }

// Gives each test its own simulated machine and log capture, both starting empty, and fixes the
// port at 9100 so that rule arguments and log lines can be compared as whole strings. The table
// tests further down use plain TEST instead, because each of their rows needs a new FakeWindows.
class HostSetup : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable has to be set before load_settings(), which is called again here so that
        // the new port takes effect. kRuleAdd and the expected log lines repeat the number 9100.
        setenv("QUORVEL_PORT", "9100", 1);
        load_settings();
    }
    void TearDown() override {
        // The settings outlive the fixture, so they are loaded once more without the variable;
        // otherwise the port of this test would carry over into later tests in the same process.
        unsetenv("QUORVEL_PORT");
        load_settings();
    }

    // Where ensure_task is expected to write the definition for schtasks to read. The path depends
    // on the box's own temporary folder, which is why it and create_call() are functions of the
    // fixture and not constants like the calls below.
    std::string task_file() const { return (box.temp / "QuorvelEPOSPrinter-task.xml").string(); }
    Args create_call() const {
        return {tool("schtasks"), "/Create", "/TN", "QuorvelEPOSPrinter", "/XML", task_file(), "/F"};
    }

    // Records each command in box.calls, including one that is scripted to fail at its start, and
    // keeps the resulting tasks, rules, root store and processes. Tests compare both sides: what
    // was asked for and what it left behind.
    FakeWindows box;
    LogCapture capture;
};

// These argument lists serve two purposes: as expected entries in box.calls, compared in full and
// in order, and as prefixes for box.script(), which picks the call that gets a scripted answer. A
// shorter prefix such as {tool("certutil")} covers the calls that start with it.
const Args kQuery = {tool("schtasks"), "/Query", "/TN", "QuorvelEPOSPrinter"};
const Args kRuleDelete = {tool("netsh"), "advfirewall", "firewall", "delete", "rule", "name=QuorvelEPOSPrinter"};
const Args kRuleShow = {tool("netsh"), "advfirewall", "firewall", "show", "rule", "name=QuorvelEPOSPrinter"};
// The port is written out here and must agree with the value that SetUp gives to QUORVEL_PORT.
const Args kRuleAdd = {tool("netsh"), "advfirewall",  "firewall",     "add",           "rule", "name=QuorvelEPOSPrinter",
                       "dir=in",      "action=allow", "protocol=TCP", "localport=9100"};
const Args kRun = {tool("schtasks"), "/Run", "/TN", "QuorvelEPOSPrinter"};
const Args kEnd = {tool("schtasks"), "/End", "/TN", "QuorvelEPOSPrinter"};
// Asks for CSV without a header row, so each line of the answer is either a process record or a
// notice. ProcessListRecordsThatAreSkipped covers the lines that must not lead to a kill.
const Args kTasklist = {tool("tasklist"), "/FI", "IMAGENAME eq QuorvelEPOSPrinter.exe", "/FO", "CSV", "/NH"};
const Args kTaskDelete = {tool("schtasks"), "/Delete", "/TN", "QuorvelEPOSPrinter", "/F"};

// Logged after schtasks accepts the definition, with the same wording whether the task was created
// or updated.
const std::string kTaskOk =
    "[INFO] ensure_task: OK - boot trigger +PT1M as SYSTEM (runs with no logon), NO execution time limit "
    "(never auto-stopped), runs on battery, auto-restart on failure";

// Checks the pure text step alone: \n line ends and no byte order mark. Both are dealt with later
// by definition_file_bytes, which has its own test.
TEST(TaskDefinition, FilledByteForByte) {
    EXPECT_EQ(host_setup::task_definition("QuorvelEPOSPrinter", "PT1M", "PT15M",
                                          "C:\\Program Files\\Quorvel\\QuorvelEPOSPrinter.exe", "--service"),
              kTaskDocument);
}

// Only &, < and > are replaced, and only in the name, command and arguments: "A&B" becomes
// "A&amp;B", while the double and single quotes in the command stay as they are. The delay goes in
// raw, so a caller has to pass a value that is already valid in XML.
TEST(TaskDefinition, EscapesNameCommandAndArgumentsOnly) {
    const std::string doc =
        host_setup::task_definition("A&B", "<d>", "PT15M", "C:\\R&D <new>\\\"x'.exe", "--a>b");
    EXPECT_NE(doc.find("    <URI>\\A&amp;B</URI>\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("      <Command>C:\\R&amp;D &lt;new&gt;\\\"x'.exe</Command>\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("      <Arguments>--a&gt;b</Arguments>\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("      <Delay><d></Delay>\n"), std::string::npos) << doc;  // the delay is not escaped
}

TEST(TaskDefinition, FileIsUtf16LeWithBomAndCrLf) {
    const std::string bytes = host_setup::definition_file_bytes("<a>\u00e9\U0001F600</a>\n");
    EXPECT_EQ(hex(bytes), "FF FE 3C 00 61 00 3E 00 E9 00 3D D8 00 DE 3C 00 2F 00 61 00 3E 00 0D 00 0A 00");
    // C3 opens a two-byte sequence, but "(" is not a continuation byte. Such input must raise an
    // error and not put a replacement character into the definition.
    EXPECT_THROW(host_setup::definition_file_bytes("bad \xC3("), ValueError);
}

// Fixes the full order of a first install. The rule is deleted before it is added, even though
// none exists yet, so that repeated installs do not pile up rules of the same name. The task is
// started last, once the certificate and the firewall rule are in place.
TEST_F(HostSetup, FirstInstallRegistersTaskOpensPortAndStartsTask) {
    box.exe = "C:\\Program Files\\Quorvel\\QuorvelEPOSPrinter.exe";
    const auto report = host_setup::do_setup(box.base().string());

    // The root store gets exactly the certificate that ensure_certs handed back.
    const std::string cert = (box.base() / "cert.pem").string();
    // An ASSERT, because the expected certutil call and the root store comparison below are both
    // built from this path.
    ASSERT_EQ(report.cert.pair.second, cert);
    const Args create = create_call();
    const std::vector<Args> expected_calls = {kQuery, create, kRuleDelete, kRuleAdd, trust_call(cert), kRun};
    EXPECT_EQ(box.calls, expected_calls);
    EXPECT_EQ(box.root_store, std::vector<std::string>{file_bytes(cert)});
    EXPECT_TRUE(report.task && report.firewall && report.trusted);
    EXPECT_EQ(setup_lines(capture), (std::vector<std::string>{
                                         "[INFO] do_setup: admin=True frozen=True port=9100",
                                         "[INFO] ensure_task: task 'QuorvelEPOSPrinter' exists=False -> creating",
                                         kTaskOk,
                                         "[INFO] FIREWALL: inbound TCP 9100 ALLOWED (rule 'QuorvelEPOSPrinter')",
                                         "[INFO] do_setup: service started via task (SYSTEM, headless background)",
                                     }));

    // The definition schtasks read, byte for byte; the file is gone afterwards.
    const std::string& file = box.tasks.at("QuorvelEPOSPrinter");
    // 14 bytes are the two-byte mark and the six units of "<?xml ". The 18 bytes checked next are
    // nine units: the seven of "</Task>", then CR and LF. These raw checks matter because
    // utf8_from_utf16le below assumes little-endian input.
    EXPECT_EQ(hex(file.substr(0, 14)), "FF FE 3C 00 3F 00 78 00 6D 00 6C 00 20 00");
    EXPECT_EQ(hex(file.substr(file.size() - 18)), "3C 00 2F 00 54 00 61 00 73 00 6B 00 3E 00 0D 00 0A 00");
    // substr(2) drops the byte order mark, which would otherwise be decoded as a character of its
    // own.
    EXPECT_EQ(utf8_from_utf16le(file.substr(2)), crlf(kTaskDocument));
    // The fake keeps the file's content under the task name, so the content can still be checked
    // after ensure_task has removed the file itself.
    EXPECT_TRUE(box.temp_files().empty());
    EXPECT_EQ(box.rules.size(), 1u);
}

// A repeated install has to end in the same state as a single one. Each run logs five lines, so
// indexes 0 to 4 belong to the first and 5 to 9 to the second; the size is asserted before
// lines[6] and lines[7] are read.
TEST_F(HostSetup, SecondInstallUpdatesTaskAndKeepsOneRule) {
    host_setup::do_setup(box.base().string());
    host_setup::do_setup(box.base().string());

    const auto lines = setup_lines(capture);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[1], "[INFO] ensure_task: task 'QuorvelEPOSPrinter' exists=False -> creating");
    EXPECT_EQ(lines[6], "[INFO] ensure_task: task 'QuorvelEPOSPrinter' exists=True -> updating");
    EXPECT_EQ(lines[7], kTaskOk);
    const Args create = create_call();
    EXPECT_EQ(box.calls_of("schtasks"), (std::vector<Args>{kQuery, create, kRun, kQuery, create, kRun}));
    // The still valid certificate is reused and trusted again.
    const std::string cert = (box.base() / "cert.pem").string();
    EXPECT_EQ(box.calls_of("certutil"), (std::vector<Args>{trust_call(cert), trust_call(cert)}));
    // The fake store gains an entry for each certutil call. Two entries equal to the file as it is
    // now show that the second install did not write a new certificate.
    EXPECT_EQ(box.root_store, (std::vector<std::string>{file_bytes(cert), file_bytes(cert)}));
    // One rule remains after two adds because each add is preceded by a delete. back() is the port
    // argument, the last one in kRuleAdd.
    ASSERT_EQ(box.rules.size(), 1u);
    EXPECT_EQ(box.rules[0].back(), "localport=9100");
}

// Without elevation no command runs at all, not even the harmless task query. The certificate is
// still made, since that needs nothing but write access to the installation folder, yet it is not
// trusted and the report says so.
TEST_F(HostSetup, InstallWithoutElevationSkipsTaskFirewallAndStart) {
    box.admin = false;
    const auto report = host_setup::do_setup(box.base().string());

    EXPECT_TRUE(box.calls.empty());
    EXPECT_FALSE(report.task || report.firewall || report.trusted);
    EXPECT_TRUE(fs::exists(box.base() / "cert.pem"));
    EXPECT_EQ(setup_lines(capture), (std::vector<std::string>{
                                         "[INFO] do_setup: admin=False frozen=True port=9100",
                                         "[INFO] ensure_task: skipped (not elevated)",
                                         "[WARNING] FIREWALL: skipped (not elevated) - inbound port may stay blocked",
                                     }));
}

// box.admin keeps its default here, so the line shows admin=True although the platform check ends
// the Windows steps. Elevation and platform are separate conditions, and either one is enough to
// prevent the commands.
TEST_F(HostSetup, InstallOnAnotherSystemOnlyLogsItsFirstLine) {
    box.windows = false;
    host_setup::do_setup(box.base().string());
    EXPECT_TRUE(box.calls.empty());
    EXPECT_EQ(setup_lines(capture), (std::vector<std::string>{"[INFO] do_setup: admin=True frozen=True port=9100"}));
}

// Calls ensure_task() by itself, so calls.at(0) is the query and calls.at(1) the registration.
// Escaping belongs to the XML text alone: "R&D <test>" turns into "R&amp;D &lt;test&gt;" in the
// document, while command-line arguments must not be changed that way.
TEST_F(HostSetup, CommandPathWithMarkupCharactersIsEscapedInTheDefinition) {
    box.exe = box.base() / "R&D <test>" / "QuorvelEPOSPrinter.exe";
    host_setup::ensure_task();

    const std::string doc = utf8_from_utf16le(box.tasks.at("QuorvelEPOSPrinter").substr(2));
    const std::string escaped = box.base().string() + "/R&amp;D &lt;test&gt;/QuorvelEPOSPrinter.exe";
    EXPECT_NE(doc.find("      <Command>" + escaped + "</Command>\r\n"), std::string::npos) << doc;
    EXPECT_EQ(box.calls.at(1), create_call());  // the name on /TN and in the file name stays plain
}

TEST_F(HostSetup, TaskRegistrationFailures) {
    // schtasks refuses the definition: status and trimmed outputs.
    box.script({tool("schtasks"), "/Create"}, {1, "  \r\n", "ERROR: The task XML is malformed.\r\n(1,2)::\r\n"});
    host_setup::ensure_task();
    // The query cannot run and schtasks cannot start: the file is removed all the same.
    box.script({tool("schtasks"), "/Query"}, {0, "", "", true});
    // This answer takes over from the one given above for the same prefix. The failed query is
    // read as "task does not exist", so registration is still tried, and the exception from that
    // is caught and logged inside ensure_task.
    box.script({tool("schtasks"), "/Create"}, {0, "", "", true});
    host_setup::ensure_task();

    EXPECT_EQ(setup_lines(capture),
              (std::vector<std::string>{
                  "[INFO] ensure_task: task 'QuorvelEPOSPrinter' exists=False -> creating",
                  "[ERROR] ensure_task: FAILED rc=1 out= err=ERROR: The task XML is malformed.\r\n(1,2)::",
                  "[INFO] ensure_task: task 'QuorvelEPOSPrinter' exists=False -> creating",
                  "[ERROR] ensure_task: exception [WinError 2] The system cannot find the file specified",
              }));
    EXPECT_TRUE(box.temp_files().empty());
}

TEST_F(HostSetup, UnwritableTempDirectoryIsLoggedAndNotRun) {
    // A temporary "directory" that is a regular file fails even for root.
    fs::remove_all(box.temp);
    // The temporary stream closes at the end of this statement, so the regular file is complete
    // before ensure_task tries to write beneath it.
    std::ofstream(box.temp) << "not a folder";
    host_setup::ensure_task();

    const auto lines = setup_lines(capture);
    ASSERT_EQ(lines.size(), 2u);
    // Only the beginning is compared, because the text after it depends on the path and the
    // system. rfind with position 0 is a test for a prefix.
    EXPECT_EQ(lines[1].rfind("[ERROR] ensure_task: exception cannot write the task definition ", 0), 0u) << lines[1];
    EXPECT_TRUE(box.calls_of("schtasks").size() == 1u);  // only the query
}

// Two different failures. When the add returns a status, the log shows rc and both trimmed outputs
// joined by a space: "The parameter is incorrect." and "detail". When a command cannot start, the
// exception is caught and its text logged; in neither case does the caller see an exception.
TEST_F(HostSetup, FirewallFailures) {
    box.script(kRuleAdd, {1, "\r\nThe parameter is incorrect.\r\n", " detail "});
    host_setup::ensure_firewall();
    // It is being unable to start that stops the step here. In the first call the delete found no
    // rule to remove, and the add was still tried.
    box.script(kRuleDelete, {0, "", "", true});
    host_setup::ensure_firewall();

    EXPECT_EQ(setup_lines(capture),
              (std::vector<std::string>{
                  "[ERROR] FIREWALL: failed to add rule for TCP 9100 (rc=1) The parameter is incorrect. detail",
                  "[ERROR] FIREWALL: could not add rule ([WinError 2] The system cannot find the file specified)",
              }));
    // A delete that cannot run skips the add.
    EXPECT_EQ(box.calls, (std::vector<Args>{kRuleDelete, kRuleAdd, kRuleDelete}));
}

TEST_F(HostSetup, UninstallStopsCopiesButNotItselfAndRemovesTaskAndRule) {
    host_setup::do_setup(box.base().string());
    // Drops the calls of the install, so that the comparison below covers the uninstall alone.
    box.calls.clear();
    // 4242 is the process ID of the simulated uninstall run, so it must survive. The odd capitals
    // in the third name show that image names are matched without regard to case; 5388 is killed
    // like 4120.
    box.processes = {{"QuorvelEPOSPrinter.exe", 4120}, {"QuorvelEPOSPrinter.exe", 4242}, {"quorveleposprinter.EXE", 5388}};
    host_setup::uninstall_task();

    // The task is ended before the process list is read, and the copies still listed are then
    // killed one by one. Each deletion is preceded by a query for its object, which is what lets
    // the summary tell "already absent" from "refused".
    const std::vector<Args> expected = {
        kEnd, kTasklist, {tool("taskkill"), "/F", "/PID", "4120"}, {tool("taskkill"), "/F", "/PID", "5388"},
        kQuery, kTaskDelete, kRuleShow, kRuleDelete,
    };
    EXPECT_EQ(box.calls, expected);
    const auto lines = setup_lines(capture);
    // The install has logged lines of its own before these, so just the last five are compared.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{
                  "[INFO] UNINSTALL: cleaning up...",
                  "[INFO] UNINSTALL: service stopped - killed PID(s) [4120, 5388]; port 9100 released",
                  "[INFO] UNINSTALL: autostart task removed (rc=0)",
                  "[INFO] UNINSTALL: firewall rule removed - inbound TCP 9100 closed (rc=0)",
                  "[INFO] UNINSTALL: done - app stopped, port released, autostart + firewall rule removed.",
              }));
    EXPECT_TRUE(box.tasks.empty());
    EXPECT_TRUE(box.rules.empty());
    EXPECT_EQ(box.processes.size(), 1u);  // the uninstall run itself
}

// Both deletions are tried even when the queries find nothing, and the log gives their plain
// status, rc=1. That this counts as a success is decided in the summary, see UninstallOnTheBox.
TEST_F(HostSetup, UninstallOnABoxWithNothingInstalled) {
    host_setup::uninstall_task();
    EXPECT_EQ(setup_lines(capture),
              (std::vector<std::string>{
                  "[INFO] UNINSTALL: cleaning up...",
                  "[INFO] UNINSTALL: service stopped - killed PID(s) none were running; port 9100 released",
                  "[INFO] UNINSTALL: autostart task removed (rc=1)",
                  "[INFO] UNINSTALL: firewall rule removed - inbound TCP 9100 closed (rc=1)",
                  "[INFO] UNINSTALL: done - app stopped, port released, autostart + firewall rule removed.",
              }));
}

// Unlike the install, an uninstall without elevation does not skip its commands; it runs them and
// logs the refusals. The last line is the closing one, so size - 2 is the rule and size - 3 the
// task. The task that is still registered confirms the refusal.
TEST_F(HostSetup, UninstallWithoutElevationShowsRefusedDeletions) {
    host_setup::do_setup(box.base().string());
    box.admin = false;
    host_setup::uninstall_task();
    const auto lines = setup_lines(capture);
    EXPECT_EQ(lines.at(lines.size() - 3), "[INFO] UNINSTALL: autostart task removed (rc=1)");
    EXPECT_EQ(lines.at(lines.size() - 2), "[INFO] UNINSTALL: firewall rule removed - inbound TCP 9100 closed (rc=1)");
    EXPECT_EQ(box.tasks.size(), 1u);
}

// What the install prints on the box when one step fails; each step's own
// log lines stay as they were.
TEST(InstallOnTheBox, SummaryNamesEachStepThatFailed) {
    // Each row breaks at most one thing and gives the complete output. The done and not-done parts
    // name the steps in a fixed order, not in the order they ran. An absent certificate also shows
    // up as "no certificate to trust" in the trust step, since that step cannot succeed without
    // one.
    const struct {
        const char* what;
        std::optional<std::pair<Args, Scripted>> fault;
        const char* extra_hosts;  // QUORVEL_CERT_HOSTS
        bool expired_pair;        // an expired pair lies in the folder
        std::string out;
    } cases[] = {
        {"all done", {}, nullptr, false,
         "Setup complete: cert generated + trusted, autostart task + firewall rule installed.\n"},
        {"trust refused", std::pair{Args{tool("certutil")}, Scripted{1, "CertUtil: -addstore command FAILED\r\n", ""}},
         nullptr, false,
         "Setup incomplete - done: autostart task, firewall rule, new certificate; not done: certificate trust "
         "(failed: see the log).\n"},
        {"certutil cannot start", std::pair{Args{tool("certutil")}, Scripted{0, "", "", true}}, nullptr, false,
         "Setup incomplete - done: autostart task, firewall rule, new certificate; not done: certificate trust "
         "(failed: see the log).\n"},
        {"task refused", std::pair{Args{tool("schtasks"), "/Create"}, Scripted{1, "", "ERROR: Access is denied.\r\n"}},
         nullptr, false,
         "Setup incomplete - done: firewall rule, new certificate, certificate trust; not done: autostart task "
         "(failed: see the log).\n"},
        {"rule refused",
         std::pair{Args{tool("netsh"), "advfirewall", "firewall", "add"}, Scripted{1, "The parameter is incorrect.\r\n", ""}},
         nullptr, false,
         "Setup incomplete - done: autostart task, new certificate, certificate trust; not done: firewall rule "
         "(failed: see the log).\n"},
        {"refused host name, nothing in place", {}, "K\xC3\xA4sse", false,
         "Setup incomplete - done: autostart task, firewall rule; not done: certificate (it could not be made: see "
         "the log); certificate trust (no certificate to trust).\n"},
        {"refused host name, expired pair in place", {}, "K\xC3\xA4sse", true,
         "Setup incomplete - done: autostart task, firewall rule, certificate trust; not done: certificate (a new "
         "one could not be made and the one in place is expired or unusable: see the log).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindows box;
        LogCapture capture;
        if (c.fault) box.script(c.fault->first, c.fault->second);
        // A row with a null value runs without extra host names. "K\xC3\xA4sse" is refused because
        // it is not plain ASCII, which makes the generation fail without touching the file system.
        box.set_env("QUORVEL_CERT_HOSTS", c.extra_hosts);
        if (c.expired_pair) {
            std::ofstream(box.base() / "key.pem") << "old key";
            // The offsets are seconds from now: valid from two days ago (172800) until one day ago
            // (86400). An expired certificate makes the install attempt a new one; a valid one
            // would be kept and the refused host name would go unnoticed.
            std::ofstream(box.base() / "cert.pem") << testing::foreign_cert(-2 * 86400, -86400, true);
        }
        ::testing::internal::CaptureStdout();
        host_setup::install(box.base().string());
        // The log is captured separately by LogCapture, so standard output holds the summary and
        // nothing else.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    }
}

// What the uninstall prints on the box; its log lines stay as they were,
// the done line included. What is already gone (a second run, a removal by
// hand: the query says so) counts as removed; a deletion refused while the
// object is there does not.
TEST(UninstallOnTheBox, SummarySaysWhatWasNotDoneAndWhy) {
    // Rows differ in what is installed, in elevation and in scripted answers. A nonzero deletion
    // status counts as done only if the query ran and reported the object absent. A query that
    // cannot start therefore leaves the deletion as failed, and without elevation both removals
    // are listed as not done even on an empty machine.
    const struct {
        const char* what;
        bool task_there, rule_there;
        bool admin;
        std::vector<std::pair<Args, Scripted>> faults;
        std::string out;
    } cases[] = {
        {"installed", true, true, true, {},
         "Uninstall complete: app stopped, port released, autostart task + firewall rule removed.\n"},
        {"nothing installed, or a second run", false, false, true, {},
         "Uninstall complete: app stopped, port released, autostart task + firewall rule already absent.\n"},
        {"rule removed by hand", true, false, true, {},
         "Uninstall complete: app stopped, port released, autostart task removed, firewall rule already absent.\n"},
        {"task removed by hand, rule deletion refused", false, true, true,
         {{kRuleDelete, {5, "", "Access is denied.\r\n"}}},
         "Uninstall incomplete - done: stopping the app, removing the autostart task (already absent); not done: "
         "removing the firewall rule (failed with rc=5: see the log).\n"},
        {"task deletion refused while it is there", true, true, true,
         {{kTaskDelete, {1, "", "ERROR: Access is denied.\r\n"}}},
         "Uninstall incomplete - done: stopping the app, removing the firewall rule; not done: removing the "
         "autostart task (failed with rc=1: see the log).\n"},
        {"a query that cannot start proves nothing", false, false, true, {{kQuery, {0, "", "", true}}},
         "Uninstall incomplete - done: stopping the app, removing the firewall rule (already absent); not done: "
         "removing the autostart task (failed with rc=1: see the log).\n"},
        {"not elevated", true, true, false, {},
         "Uninstall incomplete - done: stopping the app; not done: removing the autostart task, removing the "
         "firewall rule (not elevated: run --uninstall from an elevated prompt).\n"},
        {"not elevated, nothing installed", false, false, false, {},
         "Uninstall incomplete - done: stopping the app; not done: removing the autostart task, removing the "
         "firewall rule (not elevated: run --uninstall from an elevated prompt).\n"},
        {"a copy refuses to stop", true, true, true,
         {{{tool("taskkill"), "/F", "/PID", "5388"}, {1, "", "ERROR: Access is denied.\r\n"}}},
         "Uninstall incomplete - done: removing the autostart task, removing the firewall rule; not done: stopping "
         "the app (PID(s) [5388] did not stop).\n"},
        {"no process list", true, true, true, {{kTasklist, {0, "", "", true}}},
         "Uninstall incomplete - done: removing the autostart task, removing the firewall rule; not done: stopping "
         "the app (failed: see the log).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindows box;
        LogCapture capture;
        // Each row starts from a complete, elevated install. Whatever the row lacks is taken away
        // afterwards, and box.admin and the faults are set after this call, as they would
        // otherwise change the install itself.
        host_setup::do_setup(box.base().string());
        if (!c.task_there) box.tasks.clear();
        if (!c.rule_there) box.rules.clear();
        box.processes = {{"QuorvelEPOSPrinter.exe", 4120}, {"QuorvelEPOSPrinter.exe", 5388}};
        box.admin = c.admin;
        for (const auto& [prefix, answer] : c.faults) box.script(prefix, answer);
        ::testing::internal::CaptureStdout();
        host_setup::uninstall();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
        const auto messages = capture.messages();
        // The closing log line is the same in each row, including those whose printed summary says
        // "incomplete". A caller that needs the real outcome has to use the report or the summary,
        // not this line.
        EXPECT_EQ(messages.back(), "UNINSTALL: done - app stopped, port released, autostart + firewall rule removed.");
    }
}

// The records in order: an empty line, a notice with a single field, a process ID that is not a
// number, another program, and the running process itself (4242). All are passed over without
// ending the scan. The unquoted name with " 6100 " is accepted once the spaces are trimmed, and
// 7300 shows that the scan reaches the end.
TEST_F(HostSetup, ProcessListRecordsThatAreSkipped) {
    box.script(kTasklist, {0,
                           "\r\n"
                           "INFO: No tasks are running which match the specified criteria.\r\n"
                           "\"QuorvelEPOSPrinter.exe\",\"12a\",\"Services\",\"0\",\"9,000 K\"\r\n"
                           "\"Other.exe\",\"77\",\"Services\",\"0\",\"9,000 K\"\r\n"
                           "\"QuorvelEPOSPrinter.exe\",\"4242\",\"Console\",\"1\",\"9,000 K\"\r\n"
                           "QuorvelEPOSPrinter.exe,\" 6100 \"\r\n"
                           "\"QuorvelEPOSPrinter.exe\",\"7300\",\"Services\",\"0\",\"9,000 K\"\r\n",
                           ""});
    EXPECT_EQ(host_setup::stop_running_service().killed, (std::vector<long>{6100, 7300}));
    EXPECT_EQ(box.calls_of("taskkill"),
              (std::vector<Args>{{tool("taskkill"), "/F", "/PID", "6100"}, {tool("taskkill"), "/F", "/PID", "7300"}}));
}

// In the first run two commands cannot start, /End and the taskkill for 5388, yet one warning is
// logged. The failed /End does not prevent the scan, and the failure at 5388 does not lose 4120,
// which was already stopped.
TEST_F(HostSetup, ProcessScanFailuresKeepWhatWasStopped) {
    box.processes = {{"QuorvelEPOSPrinter.exe", 4120}, {"QuorvelEPOSPrinter.exe", 5388}};
    box.script({tool("schtasks"), "/End"}, {0, "", "", true});
    box.script({tool("taskkill"), "/F", "/PID", "5388"}, {0, "", "", true});
    EXPECT_EQ(host_setup::stop_running_service().killed, (std::vector<long>{4120}));
    // Now the list itself cannot be read, so nothing is stopped. The function still returns
    // normally, with an empty list, and logs its closing line.
    box.script(kTasklist, {0, "", "", true});
    EXPECT_EQ(host_setup::stop_running_service().killed, (std::vector<long>{}));

    EXPECT_EQ(setup_lines(capture),
              (std::vector<std::string>{
                  "[WARNING] stop_running_service: [WinError 2] The system cannot find the file specified",
                  "[INFO] UNINSTALL: service stopped - killed PID(s) [4120]; port 9100 released",
                  "[WARNING] stop_running_service: [WinError 2] The system cannot find the file specified",
                  "[INFO] UNINSTALL: service stopped - killed PID(s) none were running; port 9100 released",
              }));
}

// ensure_task and ensure_firewall catch a program that cannot start; the task deletion and the
// final start of the task do not, so CommandError comes out of uninstall_task and do_setup. The
// closing lines must then be absent from the log, because the sequence was cut short.
TEST_F(HostSetup, UnguardedStepsReachTheCaller) {
    box.script({tool("schtasks"), "/Delete"}, {0, "", "", true});
    EXPECT_THROW(host_setup::uninstall_task(), platform::CommandError);
    box.script(kRun, {0, "", "", true});
    EXPECT_THROW(host_setup::do_setup(box.base().string()), platform::CommandError);

    const auto lines = setup_lines(capture);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("UNINSTALL: done"), std::string::npos);
        EXPECT_EQ(line.find("service started via task"), std::string::npos);
    }
}

// Without the system folder no tool runs at all: by its name alone, a copy
// planted in the executable's folder or the current directory would be run.
TEST_F(HostSetup, WithoutTheSystemFolderNoToolRuns) {
    // Clears the folder from which full tool paths are built. The fake records even a command that
    // fails at its start, as FirewallFailures shows, so an empty call list means that no start was
    // attempted at all.
    box.system.clear();
    EXPECT_THROW(host_setup::do_setup(box.base().string()), platform::CommandError);
    EXPECT_THROW(host_setup::uninstall_task(), platform::CommandError);
    EXPECT_TRUE(box.calls.empty()) << ::testing::PrintToString(box.calls);
}

// Here the steps return quietly without a line of their own. The two lines that remain come from
// uninstall_task itself, which logs its start and end on any system.
TEST_F(HostSetup, OtherSystemsStopNothingAndUninstallLogsTwoLines) {
    box.windows = false;
    EXPECT_TRUE(host_setup::stop_running_service().killed.empty());
    host_setup::ensure_task();
    host_setup::ensure_firewall();
    host_setup::uninstall_task();
    EXPECT_TRUE(box.calls.empty());
    EXPECT_EQ(setup_lines(capture),
              (std::vector<std::string>{
                  "[INFO] UNINSTALL: cleaning up...",
                  "[INFO] UNINSTALL: done - app stopped, port released, autostart + firewall rule removed.",
              }));
}

// Windows exit codes are unsigned 32-bit: a tool's HRESULT or NTSTATUS is
// logged as Windows shows it, never as a negative number.
TEST_F(HostSetup, EveryRcLineShowsTheUnsignedExitCode) {
    // The numbers are the unsigned reading of the same 32 bits: 0x80070005 is 2147942405, where a
    // signed int would print -2147024891. Each row gives one command such a status and runs the
    // step whose line reports it.
    const struct {
        const char* what;
        Args prefix;
        platform::ExitStatus status;
        // A plain function pointer is enough because the lambdas capture nothing; the steps find
        // the simulated machine without being passed it.
        void (*step)();
        std::string line;  // the start of the line that reports it
    } cases[] = {
        {"task registration", {tool("schtasks"), "/Create"}, 0x80070005, [] { host_setup::ensure_task(); },
         "[ERROR] ensure_task: FAILED rc=2147942405 "},
        {"firewall rule", kRuleAdd, 0xFFFFFFFF, [] { host_setup::ensure_firewall(); },
         "[ERROR] FIREWALL: failed to add rule for TCP 9100 (rc=4294967295) "},
        {"certificate trust", {tool("certutil")}, 0x80070002,
         [] { certificates::trust_cert(std::string("C:\\cert.pem")); }, "[INFO] trust_cert: rc=2147942402 "},
        {"task deletion", kTaskDelete, 0x80041326, [] { host_setup::uninstall_task(); },
         "[INFO] UNINSTALL: autostart task removed (rc=2147750694)"},
        {"rule deletion", kRuleDelete, 0xC0000005, [] { host_setup::uninstall_task(); },
         "[INFO] UNINSTALL: firewall rule removed - inbound TCP 9100 closed (rc=3221225477)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A capture for each row, so a line logged by an earlier row cannot satisfy this one; the
        // last two rows both run uninstall_task. The box is shared, and scripted answers from
        // earlier rows may still apply, which does no harm because just one matching line is
        // looked for.
        LogCapture lines;
        box.script(c.prefix, {c.status, "out", "err"});
        c.step();
        const auto logged = lines.lines();
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                                [&](const std::string& l) { return l.rfind(c.line, 0) == 0; }))
            << ::testing::PrintToString(logged);
    }
}

// True when `text` is well-formed UTF-8 (no stray byte of another code page).
bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence; 0 stands for a byte that cannot begin
        // one. C3 A9 passes with length 2. A lone E9 at the end of the text, as a Latin-1 "é"
        // would be, announces three bytes and fails the length check on the next line.
        const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A box whose folders and settings are not ASCII: the installation folder
// "Caisse Zoé Ω" (as the executable's own path gives it), a temporary folder
// under "Zoé", and a CJK host name in QUORVEL_CERT_HOSTS.
TEST_F(HostSetup, FoldersAndSettingsThatAreNotAscii) {
    // The folder is taken from platform::base_dir(), not straight from the box, so the conversion
    // of the executable's path to UTF-8 is covered as well.
    const std::string base = platform::base_dir();
    EXPECT_EQ(base, box.base().string());
    EXPECT_NE(base.find("Caisse Zo\xC3\xA9 \xCE\xA9"), std::string::npos) << base;

    // The CJK name fails the generation: no pair, and the line names it in UTF-8.
    box.set_env("QUORVEL_CERT_HOSTS", "\xE6\x9D\xB1\xE4\xBA\xAC,frontdesk");
    host_setup::do_setup(base);
    const auto first = capture.lines();
    EXPECT_NE(std::find(first.begin(), first.end(),
                        "[INFO] ensure_certs: could not (re)generate certs (DNS name is not plain ASCII: "
                        "'\xE6\x9D\xB1\xE4\xBA\xAC')."),
              first.end())
        << ::testing::PrintToString(first);
    EXPECT_FALSE(fs::exists(box.base() / "cert.pem"));

    // Without it: the pair in that very folder, certutil given its exact path,
    // the task definition in the temporary folder and its command exact in UTF-16.
    box.set_env("QUORVEL_CERT_HOSTS", nullptr);
    // Forgets the calls of the failed first run, so that the single certutil call and the schtasks
    // call at index 1 belong to the second.
    box.calls.clear();
    host_setup::do_setup(base);
    EXPECT_TRUE(fs::is_regular_file(box.base() / "key.pem"));
    EXPECT_TRUE(fs::is_regular_file(box.base() / "cert.pem"));
    ASSERT_EQ(box.calls_of("certutil").size(), 1u);
    EXPECT_EQ(box.calls_of("certutil")[0].back(), base + "/cert.pem");
    EXPECT_EQ(box.calls_of("schtasks").at(1), create_call());
    // Makes sure that the temporary path really contains the accented folder; otherwise the
    // comparison of create_call() just above would prove nothing about such paths.
    EXPECT_NE(task_file().find("/Zo\xC3\xA9/"), std::string::npos);
    const std::string doc = utf8_from_utf16le(box.tasks.at("QuorvelEPOSPrinter").substr(2));
    EXPECT_NE(doc.find("<Command>" + box.exe.string() + "</Command>"), std::string::npos) << doc;
    EXPECT_TRUE(box.temp_files().empty());

    // Covers both runs. Some of these lines carry paths or host names, and a single one written in
    // another code page would fail here.
    for (const auto& line : capture.lines()) EXPECT_TRUE(valid_utf8(line)) << line;
}

// The complete output of a renewal that worked, in two lines. The second is printed because a new
// certificate was written; clients that trusted the old one do not know it.
const std::string kRegenerated =
    "Certificate regenerated and trusted on this box.\n"
    "IMPORTANT: every client PC must now re-trust it (https://<box-ip>/cert).\n";

// Runs a renewal and returns what it printed. GoogleTest allows one standard output capture at a
// time, so the capture started here has to be closed by GetCapturedStdout before another begins.
std::string regen_output(const FakeWindows& box) {
    ::testing::internal::CaptureStdout();
    host_setup::regen_cert(box.base().string());
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(HostSetup, RegenCertTrustsTheNewCertificate) {
    host_setup::do_setup(box.base().string());
    const std::string cert = (box.base() / "cert.pem").string();
    // Read before the renewal, because the new certificate is written to the same path.
    const std::string installed = file_bytes(cert);

    EXPECT_EQ(regen_output(box), kRegenerated);
    const std::string renewed = file_bytes(cert);
    // An install keeps a valid certificate, but a renewal has to replace it even so. The root
    // store then holds both: the old entry is not removed, the new one is added behind it.
    EXPECT_NE(renewed, installed);
    EXPECT_EQ(box.calls.back(), trust_call(cert));
    EXPECT_EQ(box.root_store, (std::vector<std::string>{installed, renewed}));
}

// What the renewal prints on the box for each way it falls short. A refused
// host name fails before anything is written ("could not be made"); a folder
// where cert.pem goes fails the write ("could not be written").
TEST(RegenCertOnTheBox, SaysWhatItCouldNotDo) {
    const std::string important = "IMPORTANT: every client PC must now re-trust it (https://<box-ip>/cert).\n";
    // These setup functions run before the row's elevation, host names and certutil answer are
    // applied. They capture nothing, so that they fit the function pointer in the table.
    const auto expired_pair = [](FakeWindows& box) {
        std::ofstream(box.base() / "key.pem") << "old key";
        std::ofstream(box.base() / "cert.pem") << testing::foreign_cert(-2 * 86400, -86400, true);
    };
    // A full, elevated install without extra host names. It already adds one certificate to the
    // root store, which is why the row that uses it expects 2 after the renewal trusts the same
    // certificate again.
    const auto valid_pair = [](FakeWindows& box) { host_setup::do_setup(box.base().string()); };
    // The folder inside keeps cert.pem from being empty, so it can be neither overwritten as a
    // file nor removed by a plain delete. The write fails even for a user with full rights.
    const auto cert_blocked = [](FakeWindows& box) { fs::create_directories(box.base() / "cert.pem" / "inside"); };
    const struct {
        const char* what;
        void (*before)(FakeWindows&);
        bool admin;
        const char* extra_hosts;  // QUORVEL_CERT_HOSTS
        std::optional<Scripted> certutil;
        std::string out;
        std::size_t trusted;  // certificates added to the root store
    } cases[] = {
        {"all done", [](FakeWindows&) {}, true, nullptr, {},
         "Certificate regenerated and trusted on this box.\n" + important, 1},
        {"not elevated", [](FakeWindows&) {}, false, nullptr, {},
         "Certificate regenerated; not trusted on this box (not elevated: run --regen-cert from an elevated "
         "prompt).\n" + important, 0},
        {"certutil refuses", [](FakeWindows&) {}, true, nullptr, Scripted{1, "CertUtil: -addstore command FAILED\r\n", ""},
         "Certificate regenerated; not trusted on this box (certutil failed: see the log).\n" + important, 0},
        {"refused name, nothing in place", [](FakeWindows&) {}, true, "K\xC3\xA4sse", {},
         "Certificate NOT regenerated (it could not be made: see the log); nothing trusted (no certificate).\n", 0},
        {"refused name, valid pair in place", valid_pair, true, "K\xC3\xA4sse", {},
         "Certificate NOT regenerated (a new one could not be made: see the log); the existing certificate was "
         "trusted again.\n", 2},
        {"refused name, expired pair in place", expired_pair, true, "K\xC3\xA4sse", {},
         "Certificate NOT regenerated (a new one could not be made and the one in place is expired or unusable: see "
         "the log); the existing certificate was trusted again.\n", 1},
        {"cert.pem blocked, nothing in place", cert_blocked, true, nullptr, {},
         "Certificate NOT regenerated (it could not be written: see the log); nothing trusted (no certificate).\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindows box;
        // Has to stay ahead of the next three statements: valid_pair needs an elevated machine and
        // a host list without the refused name.
        c.before(box);
        box.admin = c.admin;
        box.set_env("QUORVEL_CERT_HOSTS", c.extra_hosts);
        if (c.certutil) box.script({tool("certutil")}, *c.certutil);
        EXPECT_EQ(regen_output(box), c.out);
        // Checks the effect and not just the words: a row that says "not trusted" must leave the
        // store empty, and "trusted again" must have added an entry.
        EXPECT_EQ(box.root_store.size(), c.trusted);
    }
}

using certificates::CertOutcome;
using certificates::NewPair;

const certificates::CertPair kPair{"C:\\Q\\key.pem", "C:\\Q\\cert.pem"};
// The second value tells what became of the attempt at a new pair, the third whether the
// certificate in place can be used. Both are needed, because kPair with not_made may be a valid
// certificate that was kept or, as in kExpiredKept, an expired one.
const CertOutcome kMade{kPair, NewPair::written, true};
const CertOutcome kKept{kPair, NewPair::not_tried, true};
const CertOutcome kExpiredKept{kPair, NewPair::not_made, false};
// An empty pair means that there is no certificate at all. The summaries then speak of "it" in
// place of "a new one" and have nothing to trust.
const CertOutcome kNotMade{{}, NewPair::not_made, false};
const CertOutcome kNotWritten{{}, NewPair::not_written, false};

// One row per way an install can fall short: each failed step must show, and
// only a run where every step worked may say "Setup complete".
TEST(ModeSummaries, InstallLine) {
    // Works on hand-made reports, so combinations can be checked without a simulated machine. The
    // line has no \n at its end; the one in the output of install() is added when it is printed.
    const std::string complete = "Setup complete: cert generated + trusted, autostart task + firewall rule installed.";
    // Neighbouring steps with the same reason share one bracket; a different reason in between
    // splits them, as in the kNotWritten row without elevation, where "not elevated" appears
    // twice. That row also shows precedence: trust is put down to missing elevation, not to the
    // missing certificate.
    const struct {
        host_setup::SetupReport report;  // cert, windows, admin, task, firewall, trusted
        std::string line;
    } cases[] = {
        {{kMade, true, true, true, true, true}, complete},
        {{kKept, true, true, true, true, true}, complete},
        {{kMade, true, true, true, true, false},
         "Setup incomplete - done: autostart task, firewall rule, new certificate; not done: certificate trust "
         "(failed: see the log)."},
        {{kKept, true, true, false, true, true},
         "Setup incomplete - done: firewall rule, valid certificate kept, certificate trust; not done: autostart "
         "task (failed: see the log)."},
        {{kMade, true, true, true, false, true},
         "Setup incomplete - done: autostart task, new certificate, certificate trust; not done: firewall rule "
         "(failed: see the log)."},
        {{kNotMade, true, true, true, true, false},
         "Setup incomplete - done: autostart task, firewall rule; not done: certificate (it could not be made: see "
         "the log); certificate trust (no certificate to trust)."},
        {{kNotWritten, true, true, true, true, false},
         "Setup incomplete - done: autostart task, firewall rule; not done: certificate (it could not be written: "
         "see the log); certificate trust (no certificate to trust)."},
        // A refused host name with an expired pair in place: that pair is
        // kept and trusted, but the box is not set up.
        {{kExpiredKept, true, true, true, true, true},
         "Setup incomplete - done: autostart task, firewall rule, certificate trust; not done: certificate (a new "
         "one could not be made and the one in place is expired or unusable: see the log)."},
        {{kMade, false, false, false, false, false},
         "Setup incomplete - done: new certificate; not done: autostart task, firewall rule, certificate trust (not "
         "Windows: these steps are done on Windows only)."},
        {{kKept, true, false, false, false, false},
         "Setup incomplete - done: valid certificate kept; not done: autostart task, firewall rule, certificate "
         "trust (not elevated: run --install from an elevated prompt)."},
        {{kNotWritten, true, false, false, false, false},
         "Setup incomplete - done: nothing; not done: autostart task, firewall rule (not elevated: run --install "
         "from an elevated prompt); certificate (it could not be written: see the log); certificate trust (not "
         "elevated: run --install from an elevated prompt)."},
        {{kMade, true, true, false, false, false},
         "Setup incomplete - done: new certificate; not done: autostart task, firewall rule, certificate trust "
         "(failed: see the log)."},
    };
    for (const auto& c : cases) EXPECT_EQ(host_setup::setup_summary(c.report), c.line);
}

// The re-trust notice is a second element and appears only for NewPair::written, the one case in
// which clients face a certificate they do not know. An old certificate that was trusted again
// leaves the list with a single line.
TEST(ModeSummaries, RenewalLines) {
    const std::string important = "IMPORTANT: every client PC must now re-trust it (https://<box-ip>/cert).";
    const struct {
        host_setup::RenewalReport report;  // cert, windows, admin, trusted
        std::vector<std::string> lines;
    } cases[] = {
        {{kMade, true, true, true}, {"Certificate regenerated and trusted on this box.", important}},
        {{kMade, false, false, false},
         {"Certificate regenerated; not trusted on this box (not Windows: the trusted root store is on Windows "
          "only).",
          important}},
        // The old pair was kept and trusted again: no new certificate, so no re-trust on the clients.
        {{{kPair, NewPair::not_made, true}, true, true, true},
         {"Certificate NOT regenerated (a new one could not be made: see the log); the existing certificate was "
          "trusted again."}},
        {{{kPair, NewPair::not_written, true}, true, false, false},
         {"Certificate NOT regenerated (a new one could not be written: see the log); not trusted on this box (not "
          "elevated: run --regen-cert from an elevated prompt)."}},
        {{kExpiredKept, true, true, false},
         {"Certificate NOT regenerated (a new one could not be made and the one in place is expired or unusable: "
          "see the log); not trusted on this box (certutil failed: see the log)."}},
        {{kNotMade, true, true, false},
         {"Certificate NOT regenerated (it could not be made: see the log); nothing trusted (no certificate)."}},
        {{kNotWritten, true, true, false},
         {"Certificate NOT regenerated (it could not be written: see the log); nothing trusted (no certificate)."}},
    };
    for (const auto& c : cases) EXPECT_EQ(host_setup::renewal_summary(c.report), c.lines);
}

TEST(ModeSummaries, UninstallLine) {
    // Builds the stop result: process IDs handled, those that refused, and whether the process
    // list was read to the end. The defaults describe a scan that worked with no refusals. In the
    // rows below a refused ID is in both lists, and a refusal or an incomplete scan each makes the
    // stop step count as not done.
    const auto stopped = [](std::vector<long> killed, std::vector<long> refused = {}, bool scanned = true) {
        return host_setup::StopReport{std::move(killed), std::move(refused), scanned};
    };
    const std::string elevation = "not elevated: run --uninstall from an elevated prompt";
    // A status of 0 means deleted. Any other status is a failure here, because these rows leave
    // out the information that the object was absent. It is printed unsigned: 0x80041326 appears
    // as rc=2147750694. When elevation is missing, that reason replaces both the status and the
    // list of refused process IDs.
    const struct {
        host_setup::UninstallReport report;  // windows, admin, stopped, task status, rule status
        std::string line;
    } cases[] = {
        {{true, true, stopped({4120}), 0, 0},
         "Uninstall complete: app stopped, port released, autostart task + firewall rule removed."},
        {{true, true, stopped({}), 0, 0},
         "Uninstall complete: app stopped, port released, autostart task + firewall rule removed."},
        {{false, false, stopped({}, {}, false), 0, 0},
         "Uninstall incomplete - done: nothing; not done: stopping the app, removing the autostart task, removing "
         "the firewall rule (not Windows: these steps are done on Windows only)."},
        // Both deletions fail, and no query showed either absent.
        {{true, true, stopped({}), 1, 1},
         "Uninstall incomplete - done: stopping the app; not done: removing the autostart task, removing the "
         "firewall rule (failed with rc=1: see the log)."},
        {{true, true, stopped({}), 0x80041326, 0},
         "Uninstall incomplete - done: stopping the app, removing the firewall rule; not done: removing the "
         "autostart task (failed with rc=2147750694: see the log)."},
        {{true, true, stopped({}), 0, 1},
         "Uninstall incomplete - done: stopping the app, removing the autostart task; not done: removing the "
         "firewall rule (failed with rc=1: see the log)."},
        {{true, true, stopped({4120, 5388}, {4120, 5388}), 0, 0},
         "Uninstall incomplete - done: removing the autostart task, removing the firewall rule; not done: stopping "
         "the app (PID(s) [4120, 5388] did not stop)."},
        {{true, true, stopped({4120}, {}, false), 0, 0},
         "Uninstall incomplete - done: removing the autostart task, removing the firewall rule; not done: stopping "
         "the app (failed: see the log)."},
        {{true, false, stopped({5388}, {5388}), 1, 1},
         "Uninstall incomplete - done: nothing; not done: stopping the app, removing the autostart task, removing "
         "the firewall rule (" + elevation + ")."},
        {{true, false, stopped({}), 1, 1},
         "Uninstall incomplete - done: stopping the app; not done: removing the autostart task, removing the "
         "firewall rule (" + elevation + ")."},
    };
    for (const auto& c : cases) EXPECT_EQ(host_setup::uninstall_summary(c.report), c.line);
}

// The lines the run logged (its standard error), each without its time stamp.
std::vector<std::string> logged(const std::string& err) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        // The last line may lack its \n; it then runs to the end of the text, and the loop stops
        // after it.
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(start, end - start);
        // "YYYY-MM-DD HH:MM:SS " comes first; continuation lines are kept whole.
        lines.push_back(line.size() > 20 && line[4] == '-' && line[13] == ':' ? line.substr(20) : line);
        start = end + 1;
    }
    return lines;
}

// Compares whole lines with their level, so a longer line that merely includes the text does not
// match.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// On this machine the host modes do no Windows work, say so, log what is left and end with status 0.
TEST(HostModes, OnAnotherSystemLogPrintAndEndWithStatusZero) {
    // Unlike the tests above, this one starts the real program as a separate process in a folder
    // of its own and judges it by exit status, output, log and files. The port is therefore passed
    // in the child's environment, not set through load_settings().
    const std::string not_windows = "not Windows: these steps are done on Windows only";
    const std::string not_trusted = "not trusted on this box (not Windows: the trusted root store is on Windows only).\n";
    enum class InPlace { nothing, cert_blocked, expired_pair };  // cert_blocked: a folder where cert.pem goes
    const struct {
        // Two rows give two modes at once: --regen-cert is carried out in place of --install, and
        // --uninstall in place of an --install that stands before it. In the latter row the
        // absence of cert.pem afterwards confirms that no install took place.
        std::vector<std::string> args;
        std::string out;
        // These must follow each other directly in the log, starting at the first match of the
        // first entry. An empty list skips this check.
        std::vector<std::string> in_order;  // consecutive log lines
        bool cert_after;                    // a cert.pem is there afterwards
        InPlace in_place = InPlace::nothing;
        const char* extra_hosts = nullptr;  // QUORVEL_CERT_HOSTS
    } cases[] = {
        {{"--install"},
         "Setup incomplete - done: new certificate; not done: autostart task, firewall rule, certificate trust (" +
             not_windows + ").\n",
         {"[INFO] do_setup: admin=False frozen=True port=9100"},
         true},
        {{"--regen-cert", "--install"},
         "Certificate regenerated; " + not_trusted +
             "IMPORTANT: every client PC must now re-trust it (https://<box-ip>/cert).\n",
         {},
         true},
        {{"--regen-cert"},
         "Certificate NOT regenerated (it could not be written: see the log); " + not_trusted,
         {"[INFO] ensure_certs: no cert available; starting without TLS."},
         false,
         InPlace::cert_blocked},
        {{"--regen-cert"},
         "Certificate NOT regenerated (it could not be made: see the log); " + not_trusted,
         {"[INFO] ensure_certs: could not (re)generate certs (DNS name is not plain ASCII: 'K\xC3\xA4sse').",
          "[INFO] ensure_certs: no cert available; starting without TLS."},
         false,
         InPlace::nothing,
         "K\xC3\xA4sse"},
        {{"--install"},
         "Setup incomplete - done: nothing; not done: autostart task, firewall rule (" + not_windows +
             "); certificate (it could not be written: see the log); certificate trust (" + not_windows + ").\n",
         {"[INFO] ensure_certs: no cert available; starting without TLS."},
         false,
         InPlace::cert_blocked},
        {{"--install"},
         "Setup incomplete - done: nothing; not done: autostart task, firewall rule (" + not_windows +
             "); certificate (a new one could not be made and the one in place is expired or unusable: see the "
             "log); certificate trust (" + not_windows + ").\n",
         {"[INFO] ensure_certs: falling back to the existing cert (HTTPS preserved)."},
         true,
         InPlace::expired_pair,
         "K\xC3\xA4sse"},
        {{"--install", "--uninstall"},
         "Uninstall incomplete - done: nothing; not done: stopping the app, removing the autostart task, removing "
         "the firewall rule (" + not_windows + ").\n",
         {"[INFO] UNINSTALL: cleaning up...",
          "[INFO] UNINSTALL: done - app stopped, port released, autostart + firewall rule removed.",
          "[INFO] QuorvelEPOSPrinter STOPPED"},
         false},
    };
    for (const auto& c : cases) {
        testing::InstallDir dir;
        if (c.in_place == InPlace::cert_blocked) fs::create_directory(dir.file("cert.pem"));
        if (c.in_place == InPlace::expired_pair) {
            dir.write("key.pem", "old key");
            dir.write("cert.pem", testing::foreign_cert(-2 * 86400, -86400, true));
        }
        // The child gets the port from here, since the fixture's SetUp does not run for a plain
        // TEST.
        std::map<std::string, std::optional<std::string>> env = {{"QUORVEL_PORT", "9100"}, {"CI", "true"}};
        env["QUORVEL_CERT_HOSTS"] = c.extra_hosts ? std::optional<std::string>(c.extra_hosts) : std::nullopt;
        const auto r = testing::run_exe(dir, c.args, env);
        // Names the row in failure messages, put together from what sets it apart, as several rows
        // have the same arguments.
        const std::string label = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "") +
                                  (c.in_place == InPlace::cert_blocked   ? " (cert.pem blocked)"
                                   : c.in_place == InPlace::expired_pair ? " (expired pair)"
                                                                         : "") +
                                  (c.extra_hosts ? " (refused host name)" : "");
        EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << label;
        const auto lines = logged(r.err);
        if (!c.in_order.empty()) {
            auto first = std::find(lines.begin(), lines.end(), c.in_order.front());
            ASSERT_NE(first, lines.end()) << label << "\n" << r.err;
            // Stops the test if too few lines follow the match; the range built below would
            // otherwise run past the end of the vector.
            ASSERT_GE(lines.end() - first, static_cast<std::ptrdiff_t>(c.in_order.size())) << label;
            EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(c.in_order.size())),
                      c.in_order)
                << label;
        }
        // A step that has nothing to do on this system must not log as if it had been tried. The
        // two general UNINSTALL lines are allowed, so the list names the step lines individually.
        // CRASHED is included because an unexpected error would show itself there.
        for (const auto& line : lines) {
            for (const char* windows_only : {"ensure_task:", "FIREWALL:", "trust_cert:", "stop_running_service:",
                                             "UNINSTALL: service stopped", "UNINSTALL: autostart",
                                             "UNINSTALL: firewall", "do_setup: service started", "CRASHED"})
                EXPECT_EQ(line.find(windows_only), std::string::npos) << label << ": " << line;
        }
        EXPECT_TRUE(contains(lines, "[INFO] QuorvelEPOSPrinter STOPPED")) << label;
        // Tests for a regular file, not for mere existence: in the cert_blocked rows a folder
        // named cert.pem is still there, and that does not count as a certificate.
        EXPECT_EQ(fs::is_regular_file(dir.file("cert.pem")), c.cert_after) << label;
    }
}

// The rules the process scan depends on: an empty line has no fields, while a comma at the end
// adds an empty one. A comma inside quotes does not split, so "1,234 K" stays whole, and a doubled
// quote inside quotes stands for one. Text after a closing quote joins the field ("ab"c gives
// abc), and a quote in the middle of an unquoted field is an ordinary character.
TEST(CsvFields, Table) {
    const struct {
        std::string line;
        std::vector<std::string> fields;
    } cases[] = {
        {"", {}},
        {"INFO: none", {"INFO: none"}},
        {"\"a.exe\",\"12\",\"1,234 K\"", {"a.exe", "12", "1,234 K"}},
        {"a,,b,", {"a", "", "b", ""}},
        {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
        {"\"ab\"c,d", {"abc", "d"}},
        {"a\"b,c", {"a\"b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(host_setup::csv_fields(c.line), c.fields) << c.line;
}

}  // namespace
}  // namespace quorvel
