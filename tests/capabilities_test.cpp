#include "epos/capabilities.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "base/errors.h"
#include "support/relocated_host.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::capabilities;

namespace {

// A fresh folder under the temporary directory, removed at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-caps-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    void write(const fs::path& name, const std::string& content) const {
        fs::create_directories((path_ / name).parent_path());
        std::ofstream(path_ / name, std::ios::binary) << content;
    }

private:
    fs::path path_;
};

// Kind and message of what `f` throws; {"", ""} when it throws nothing.
std::pair<std::string, std::string> failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return {error_kind(e), e.what()};
    }
    return {"", ""};
}

void load_text(const TempFolder& folder, const std::string& json) {
    folder.write("capabilities_win.json", json);
    load_from(folder.path());
}

// A database with one profile of each shape the operations care about.
const char* const DATABASE = R"({
  "version": 3,
  "profiles": {
    "default": {
      "name": "Default",
      "fonts": {"0": {"name": "Font A", "columns": 48}, "c": {"name": "odd"}},
      "media": {"width": {"pixels": 576}},
      "features": {"barcodeB": true, "paperFullCut": false, "weird": [1, 2]},
      "codePages": {"2": "CP850", "0": "CP437", "16": "CP1252", "19": "CP850"}
    },
    "bare": {},
    "2nd printer-80": {"fonts": {}},
    "2ndprinter80": {"fonts": {}},
    "42 - 7": {"fonts": {}},
    "a list": [1, 2]
  }
})";

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override { load_text(folder_, DATABASE); }
    TempFolder folder_;
};

}  // namespace

TEST(CapabilitiesLoad, EveryFailureStopsTheLoadAndLeavesItUnloaded) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // nullopt: no file at all
        const char* kind;
        std::string message;  // a part of the message
    };
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "OSError", "capabilities_win.json'"},
        {"byte-order mark", "\xEF\xBB\xBF{\"profiles\": {\"default\": {}}}", "ValueError",
         "byte-order mark"},
        {"not JSON", "{\"profiles\": ", "ValueError", "parse error"},
        {"two documents", "{\"profiles\": {\"default\": {}}} {}", "ValueError", "parse error"},
        {"invalid UTF-8", "{\"profiles\": {\"default\": {\"name\": \"\xFF\"}}}", "ValueError",
         "parse error"},
        {"array at the top", "[{\"profiles\": {\"default\": {}}}]", "ValueError", "not an object"},
        {"no profiles", "{\"profile\": {\"default\": {}}}", "KeyError", "'profiles'"},
        {"profiles not an object", "{\"profiles\": [\"default\"]}", "ValueError",
         "'profiles' is not an object"},
        {"no default", "{\"profiles\": {\"Default\": {}}}", "KeyError", "'default'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder good;
        load_text(good, DATABASE);  // a failed load must not leave this one behind
        TempFolder folder;
        if (c.content) folder.write("capabilities_win.json", *c.content);
        auto [kind, message] = failure_of([&] { load_from(folder.path()); });
        EXPECT_EQ(kind, c.kind);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        if (std::string(c.kind) == "KeyError") {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(failure_of([] { get_profile(); }).first, "Error");
        EXPECT_EQ(failure_of([] { PROFILES(); }).first, "Error");
    }
}

TEST(CapabilitiesLoad, MissingFileErrorNamesThePathAndAFolderIsNoFile) {
    TempFolder folder;
    auto [kind, message] = failure_of([&] { load_from(folder.path() / "nowhere"); });
    EXPECT_EQ(kind, "OSError");
    EXPECT_NE(message.find((folder.path() / "nowhere" / "capabilities_win.json").string()),
              std::string::npos)
        << message;

    fs::create_directories(folder.path() / "capabilities_win.json");
    EXPECT_EQ(failure_of([&] { load_from(folder.path()); }).first, "OSError");
}

TEST(CapabilitiesLoad, FolderPathIsNormalisedBeforeTheFileName) {
    TempFolder folder;
    folder.write("capabilities_win.json", DATABASE);
    // "absent/.." collapses without the folder existing, as a lexical normalisation does.
    load_from(folder.path() / "absent" / ".." / "." / "");
    EXPECT_EQ((*CAPABILITIES())["version"], 3);
}

TEST(CapabilitiesLoad, UnreadKeysAnyValuesAndRepeatedKeys) {
    TempFolder folder;
    load_text(folder, R"({"profiles": {"default": {"fonts": {"0": {}}, "fonts": {"1": {}},
        "media": null, "odd": [null, {"x": 1}]}, "other": 7}, "extra": "anything"})");
    auto profile = get_profile();
    // A key given twice: the second value counts.
    EXPECT_EQ(std::get<int>(profile->get_font("b")), 1);
    EXPECT_EQ(failure_of([&] { profile->get_font("a"); }).first, "NotSupported");
    EXPECT_EQ(PROFILES()->size(), 2u);
    EXPECT_EQ(&*PROFILES(), &(*CAPABILITIES())["profiles"]);
}

TEST(CapabilitiesLoad, EmptyDefaultLoadsAndFailsOnlyWhenAKeyIsRead) {
    TempFolder folder;
    load_text(folder, R"({"profiles": {"default": {}}})");
    auto profile = get_profile();
    EXPECT_TRUE(profile->profile_data().empty());
    EXPECT_EQ(failure_of([&] { profile->get_font("a"); }),
              (std::pair<std::string, std::string>{"KeyError", "'fonts'"}));
}

TEST(CapabilitiesLoad, DefaultWithoutFontZeroFailsFontAWithNotSupported) {
    TempFolder folder;
    load_text(folder, R"({"profiles": {"default": {"fonts": {"1": {}}}}})");
    EXPECT_EQ(failure_of([] { get_profile()->get_font("a"); }),
              (std::pair<std::string, std::string>{
                  "NotSupported", "\"0\" is not a valid font in the current profile"}));
}

TEST(CapabilitiesLoad, EditingTheFileChangesNothingUntilTheNextLoad) {
    TempFolder folder;
    load_text(folder, R"({"profiles": {"default": {"name": "first"}}})");
    auto before = get_profile();
    folder.write("capabilities_win.json", R"({"profiles": {"default": {"name": "second"}}})");
    EXPECT_EQ(get_profile()->get("name"), "first");

    load_from(folder.path());
    EXPECT_EQ(get_profile()->get("name"), "second");
    // An object handed out before keeps the record it was made with.
    EXPECT_EQ(before->get("name"), "first");
}


TEST(CapabilitiesLoad, LoadReadsTheShippedDatabaseBesideTheExecutable) {
    TempFolder install;
    fs::create_directories(install.path() / "resources");
    fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "resources" / "capabilities_win.json",
                  install.path() / "resources" / "capabilities_win.json");
    quorvel::testing::RelocatedHost host(install.path() / "QuorvelEPOSPrinter.exe");
    platform::set_host(&host);
    auto [kind, message] = failure_of([] { load(); });
    platform::set_host(nullptr);
    ASSERT_EQ(kind, "") << message;

    auto profile = get_profile();
    EXPECT_EQ(profile->type_name(), "DefaultProfile");
    EXPECT_EQ(std::get<int>(profile->get_font("a")), 0);
    EXPECT_EQ(std::get<int>(profile->get_font("b")), 1);
    EXPECT_EQ(profile->get_columns("a"), 48);
    EXPECT_EQ(profile->profile_data().at("media").at("width").at("pixels"), 576);
    EXPECT_EQ(profile->get_code_pages().at("CP437"), "0");

    quorvel::testing::RelocatedHost empty(install.path() / "elsewhere" / "QuorvelEPOSPrinter.exe");
    platform::set_host(&empty);
    kind = failure_of([] { load(); }).first;
    platform::set_host(nullptr);
    EXPECT_EQ(kind, "OSError");
}

TEST(Clean, ReducesANameToAnIdentifier) {
    const std::pair<const char*, const char*> cases[] = {
        {"2nd printer-80", "ndprinter80"},
        {"default", "default"},
        {"TM-T88V", "TMT88V"},
        {"_x 1", "_x1"},
        {"9_a", "_a"},
        {"007", ""},
        {"42 - 7", ""},
        {"", ""},
        {"\xC3\x89pson-\xE2\x82\xAC" "T88", "psonT88"},  // letters outside ASCII go too
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean(in), out) << in;
}

TEST_F(ProfileTest, ProfileTypesAreNamedCachedAndShareTheRecord) {
    auto one = get_profile();
    auto two = get_profile();
    EXPECT_NE(one, two);
    EXPECT_EQ(one->type(), two->type());
    EXPECT_EQ(&one->profile_data(), &two->profile_data());
    EXPECT_EQ(&one->profile_data(), &(*PROFILES())["default"]);
    EXPECT_EQ(one->type_name(), "DefaultProfile");
    EXPECT_EQ(get_profile("")->type(), one->type());
    EXPECT_EQ(get_profile(ProfilePtr())->type(), one->type());
    EXPECT_EQ(get_profile_class("default"), one->type());

    auto cache = CLASS_CACHE();
    ASSERT_EQ(cache.size(), 1u);  // the load entered "default"
    EXPECT_EQ(cache.at("default"), one->type());

    auto second = get_profile_class("2nd printer-80");
    EXPECT_EQ(second->name, "Ndprinter80Profile");
    EXPECT_EQ(get_profile_class("2nd printer-80"), second);
    // Names that clean alike get distinct types of the same name.
    auto third = get_profile_class("2ndprinter80");
    EXPECT_NE(third, second);
    EXPECT_EQ(third->name, "Ndprinter80Profile");
    EXPECT_EQ(get_profile("2nd printer-80")->type(), second);
    EXPECT_EQ(get_profile_class("bare")->name, "BareProfile");
    EXPECT_EQ(CLASS_CACHE().size(), 4u);
}

TEST_F(ProfileTest, FailedRequestsCacheNothing) {
    const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
        {"nope", {"KeyError", "'nope'"}},
        {"Default", {"KeyError", "'Default'"}},
        {"42 - 7", {"IndexError", ""}},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto [kind, message] = failure_of([&] { get_profile_class(name); });
            EXPECT_EQ(kind, expected.first);
            if (!expected.second.empty()) {
                EXPECT_EQ(message, expected.second);
            }
            EXPECT_EQ(failure_of([&] { get_profile(name); }).first, expected.first);
        }
    }
    EXPECT_EQ(CLASS_CACHE().size(), 1u);
}

TEST_F(ProfileTest, GetProfileWithObjectsAndArguments) {
    auto own = std::make_shared<const Profile>(42);
    EXPECT_EQ(get_profile(own), own);
    // A profile object that is no Profile is taken as a name, which is absent.
    EXPECT_EQ(failure_of([] { get_profile(get_profile()); }),
              (std::pair<std::string, std::string>{"KeyError", "'<DefaultProfile object>'"}));
    // Profile types take no constructor arguments; the name is checked first.
    EXPECT_EQ(failure_of([] { get_profile("default", ProfileArgs{42, {}}); }).first,
              "ValueError");
    EXPECT_EQ(failure_of([] { get_profile("", ProfileArgs{}); }).first, "ValueError");
    EXPECT_EQ(failure_of([] { get_profile("nope", ProfileArgs{}); }).first, "KeyError");
}

TEST_F(ProfileTest, FontsColumnsFeaturesAndCodePages) {
    auto profile = get_profile();
    using Result = std::pair<std::string, std::string>;
    const Result not_one{"NotSupported", "\"1\" is not a valid font in the current profile"};

    EXPECT_EQ(profile->get_font("a"), Font(0));
    EXPECT_EQ(profile->get_font(0), Font(0));
    EXPECT_EQ(profile->get_font("c"), Font("c"));  // other letters are checked as they are
    EXPECT_EQ(failure_of([&] { profile->get_font("b"); }), not_one);
    EXPECT_EQ(failure_of([&] { profile->get_font(1); }), not_one);
    EXPECT_EQ(failure_of([&] { profile->get_font("z"); }),
              (Result{"NotSupported", "\"z\" is not a valid font in the current profile"}));

    EXPECT_EQ(profile->get_columns("a"), 48);
    EXPECT_EQ(failure_of([&] { profile->get_columns("c"); }), (Result{"KeyError", "'columns'"}));
    EXPECT_EQ(failure_of([&] { profile->get_columns("b"); }), not_one);

    EXPECT_EQ(BARCODE_B, "barcodeB");
    EXPECT_EQ(profile->supports(BARCODE_B), true);
    EXPECT_EQ(profile->supports("paperFullCut"), false);
    EXPECT_TRUE(profile->supports("absent").is_null());
    EXPECT_EQ(profile->supports("weird"), Json::parse("[1, 2]"));

    // In file order, so CP850 keeps "19", its later number.
    const std::map<std::string, std::string> pages = {
        {"CP437", "0"}, {"CP850", "19"}, {"CP1252", "16"}};
    EXPECT_EQ(profile->get_code_pages(), pages);

    auto bare = get_profile("bare");
    for (auto [name, call] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"'fonts'", [&] { bare->get_font("a"); }},
             {"'fonts'", [&] { bare->get_columns(0); }},
             {"'features'", [&] { bare->supports(BARCODE_B); }},
             {"'codePages'", [&] { bare->get_code_pages(); }},
             {"'media'", [&] { bare->get("media"); }},
         })
        EXPECT_EQ(failure_of(call), (Result{"KeyError", name}));
}

TEST_F(ProfileTest, MemberFallThroughReadsOwnMembersFirst) {
    auto profile = get_profile();
    EXPECT_EQ(profile->get("name"), "Default");
    EXPECT_EQ(&profile->get("profile_data"), &profile->profile_data());
    EXPECT_EQ(&profile->get("fonts"), &profile->profile_data()["fonts"]);
    EXPECT_EQ(failure_of([&] { profile->get("columns"); }).second, "'columns'");
    // A record that is no object fails on every read, not at the load.
    EXPECT_EQ(failure_of([] { get_profile("a list")->get("fonts"); }).first, "ValueError");

    BaseProfile base;
    EXPECT_EQ(base.type_name(), "BaseProfile");
    EXPECT_TRUE(base.profile_data().is_object() && base.profile_data().empty());
    EXPECT_EQ(failure_of([&] { base.get_font("a"); }).second, "'fonts'");
}

TEST_F(ProfileTest, ProfileOverridesColumnsAndFeatures) {
    const Profile plain;
    EXPECT_EQ(plain.type_name(), "Profile");
    EXPECT_EQ(&plain.profile_data(), &(*PROFILES())["default"]);
    EXPECT_TRUE(plain.columns().is_null());
    EXPECT_EQ(plain.get_columns("a"), 48);
    EXPECT_EQ(failure_of([&] { plain.get_columns("b"); }).first, "NotSupported");
    // Its own features hide those of "default".
    EXPECT_TRUE(plain.supports(BARCODE_B).is_null());
    EXPECT_EQ(plain.get("features"), Json::object());
    EXPECT_EQ(plain.get("name"), "Default");

    const Profile narrow(42, Json{{"barcodeB", false}});
    EXPECT_EQ(narrow.get_columns("a"), 42);
    EXPECT_EQ(narrow.get_columns("zz"), 42);  // no font check when columns are set
    EXPECT_EQ(narrow.get("columns"), 42);
    EXPECT_EQ(narrow.supports(BARCODE_B), false);
    EXPECT_EQ(std::get<int>(narrow.get_font("a")), 0);

    EXPECT_EQ(Profile(std::nullopt, Json::object()).features(), Json::object());
    EXPECT_EQ(failure_of([] { Profile(std::nullopt, Json::array({1})); }).first, "ValueError");
}

TEST_F(ProfileTest, ConcurrentRequestsAgreeOnOneTypePerName) {
    const std::vector<std::string> names = {"default", "bare", "2nd printer-80", "2ndprinter80"};
    std::vector<std::vector<ProfileTypePtr>> seen(16);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                try {
                    if (std::get<int>(get_profile()->get_font("a")) != 0) ++failures;
                    if (i == 0)
                        for (const auto& name : names) seen[t].push_back(get_profile_class(name));
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    for (const auto& per_thread : seen) EXPECT_EQ(per_thread, seen[0]);
    EXPECT_EQ(CLASS_CACHE().size(), names.size());
}
