/*
 * Loads the printer capability database from JSON and hands out profiles that read from it. A load
 * must succeed before the lookups work; until then they throw. Readers take a shared pointer to
 * the current state, so a later load can replace it without invalidating what they hold. Profile
 * types are built on first request, cached by name, and point into the parsed document rather than
 * copying it.
 */
#include "epos/capabilities.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "platform/host.h"
#include "platform/text.h"

namespace quorvel::capabilities {

namespace {

constexpr std::string_view CAPABILITY_FOLDER = "resources";
constexpr std::string_view CAPABILITY_FILE = "capabilities_win.json";

// The loaded database and the profile types built on it. Replaced whole by a
// load; the cache grows under the lock, everything else is read-only.
struct State {
    std::shared_ptr<const Json> capabilities;
    std::shared_ptr<const Json> profiles;
    // Keyed by the name as requested, not the cleaned one, so two names that clean to the same
    // type name keep separate entries.
    std::map<std::string, ProfileTypePtr, std::less<>> class_cache;
    ProfileTypePtr default_type;
};

// Guards both the state pointer and the class cache inside the state it points to.
std::shared_mutex state_mutex;
std::shared_ptr<State> state;  // null until a load succeeds

// Returns a copy of the pointer and releases the lock on return, so callers may lock state_mutex
// afterwards; it is not recursive.
std::shared_ptr<State> loaded_state() {
    std::shared_lock lock(state_mutex);
    if (!state) throw Error("the printer capability database is not loaded");
    return state;
}

std::string in_quotes(std::string_view key) { return "'" + std::string(key) + "'"; }

// The result refers into the record and is valid only as long as that record lives.
const Json& member(const Json& record, std::string_view key) {
    if (!record.is_object()) throw ValueError("the profile record is not an object");
    auto it = record.find(key);
    if (it == record.end()) throw KeyError(in_quotes(key));
    return *it;
}

const Json& object_member(const BaseProfile& profile, std::string_view key) {
    const Json& value = profile.get(key);
    if (!value.is_object()) throw ValueError(in_quotes(key) + " of the profile is not an object");
    return value;
}

std::string font_key(const Font& font) {
    if (auto* number = std::get_if<int>(&font)) return std::to_string(*number);
    return std::get<std::string>(font);
}

std::string read_file(const std::filesystem::path& path) {
    auto fail = [&](int error) {
        return OSError(std::string(std::strerror(error)) + ": " + in_quotes(platform::utf8_from_path(path)));
    };
    // A folder opens for reading on some systems and fails only at the read.
    std::error_code ec;
    // With an error code the check does not throw: a missing path counts as no folder and fails at
    // the open below.
    if (std::filesystem::is_directory(path, ec)) throw fail(EISDIR);
    // Cleared so that a stale value is not reported; if the stream fails without setting errno,
    // ENOENT or EIO stands in.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) throw fail(errno ? errno : ENOENT);
    std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) throw fail(errno ? errno : EIO);
    return content;
}

// The profile type for `name` in `s`; the caller holds the lock for writing.
ProfileTypePtr profile_class_locked(State& s, std::string_view name) {
    if (auto it = s.class_cache.find(name); it != s.class_cache.end()) return it->second;
    auto record = s.profiles->find(name);
    if (record == s.profiles->end()) throw KeyError(in_quotes(name));
    // "default" becomes "DefaultProfile" and "80mm-x" becomes "MmxProfile". A name such as "123"
    // leaves nothing, and must be refused before the first letter is touched.
    std::string cleaned = clean(name);
    if (cleaned.empty())
        throw std::out_of_range("string index out of range: profile name " + in_quotes(name) +
                                " leaves nothing for a type name");
    cleaned[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cleaned[0])));
    // The pointer shares ownership of the whole document but points at this one record, so the
    // type stays usable after a reload.
    auto type = std::make_shared<const ProfileType>(
        ProfileType{cleaned + "Profile", std::shared_ptr<const Json>(s.capabilities, &*record)});
    return s.class_cache.emplace(std::string(name), std::move(type)).first->second;
}

}  // namespace

void load() {
    load_from(platform::path_from_utf8(platform::base_dir()) / platform::path_from_utf8(CAPABILITY_FOLDER));
}

void load_from(const std::filesystem::path& folder) {
    {
        // The old state goes first, so a load that fails leaves no database at all. The lock ends
        // with this block, and readers are not held up while the file is read and parsed.
        std::unique_lock lock(state_mutex);
        state.reset();
    }
    const auto path = folder.lexically_normal() / platform::path_from_utf8(CAPABILITY_FILE);
    const std::string text = read_file(path);
    // The JSON reader would skip a byte-order mark; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF"))
        throw ValueError(platform::utf8_from_path(path) + ": unexpected UTF-8 byte-order mark at line 1, column 1");

    auto capabilities = std::make_shared<Json>();
    try {
        *capabilities = Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw ValueError(platform::utf8_from_path(path) + ": " + e.what());
    }
    if (!capabilities->is_object())
        throw ValueError(platform::utf8_from_path(path) + ": the top-level value is not an object");
    auto profiles_it = capabilities->find("profiles");
    if (profiles_it == capabilities->end()) throw KeyError(in_quotes("profiles"));
    if (!profiles_it->is_object())
        throw ValueError(platform::utf8_from_path(path) + ": 'profiles' is not an object");

    // Not yet visible to other threads, so it is filled without the lock. Building the default
    // type here makes a database without a "default" profile fail at load time, not at first use.
    auto fresh = std::make_shared<State>();
    fresh->capabilities = capabilities;
    fresh->profiles = std::shared_ptr<const Json>(capabilities, &*profiles_it);
    fresh->default_type = profile_class_locked(*fresh, "default");

    std::unique_lock lock(state_mutex);
    state = std::move(fresh);
}

std::shared_ptr<const Json> CAPABILITIES() { return loaded_state()->capabilities; }
std::shared_ptr<const Json> PROFILES() { return loaded_state()->profiles; }

// Hands out a copy made under the lock, because other threads may add to the cache meanwhile.
std::map<std::string, ProfileTypePtr, std::less<>> CLASS_CACHE() {
    auto s = loaded_state();
    std::shared_lock lock(state_mutex);
    return s->class_cache;
}

// Known names need only the shared lock. Otherwise the exclusive lock is taken and the cache
// searched again, since another thread may have built the type between the two locks. If a load
// comes in between, the type is built from the older state, which s keeps alive.
ProfileTypePtr get_profile_class(std::string_view name) {
    auto s = loaded_state();
    {
        std::shared_lock lock(state_mutex);
        if (auto it = s->class_cache.find(name); it != s->class_cache.end()) return it->second;
    }
    std::unique_lock lock(state_mutex);
    return profile_class_locked(*s, name);
}

ProfilePtr get_profile(std::string_view name) {
    return std::make_shared<const BaseProfile>(get_profile_class(name.empty() ? "default" : name));
}

// The name is resolved first, so an unknown one gives KeyError; a known one ends in ValueError,
// whatever the arguments hold.
ProfilePtr get_profile(std::string_view name, const ProfileArgs&) {
    auto type = get_profile_class(name.empty() ? "default" : name);
    throw ValueError(type->name + "() takes no arguments");
}

// Null stands for the default profile. A Profile is returned as the same shared object; any other
// BaseProfile is refused with a KeyError naming its type.
ProfilePtr get_profile(const ProfilePtr& profile) {
    if (!profile) return get_profile();
    if (dynamic_cast<const Profile*>(profile.get())) return profile;
    throw KeyError(in_quotes("<" + profile->type_name() + " object>"));
}

std::string clean(std::string_view s) {
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        // Bytes of characters outside ASCII are all >= 0x80 and so go too.
        if (u < 0x80 && (std::isalnum(u) || c == '_')) out += c;
    }
    // If only digits are left, the search returns npos and the erase empties the string.
    out.erase(0, out.find_first_not_of("0123456789"));
    return out;
}

// --- profile objects ---

BaseProfile::BaseProfile()
    : type_(std::make_shared<const ProfileType>(
          ProfileType{"BaseProfile", std::make_shared<const Json>(Json::object())})) {}

BaseProfile::BaseProfile(ProfileTypePtr type) : type_(std::move(type)) {}

// "profile_data" yields the whole record; any other name must be a key in it, or member() throws
// KeyError.
const Json& BaseProfile::get(std::string_view name) const {
    if (name == "profile_data") return profile_data();
    return member(profile_data(), name);
}

// Maps "a" to 0 and "b" to 1, then checks that the number, as text, is a key of "fonts". Other
// strings are looked up unchanged, so "A" is not treated as "a".
Font BaseProfile::get_font(const Font& font) const {
    Font mapped = font;
    if (auto* letter = std::get_if<std::string>(&font)) {
        if (*letter == "a") mapped = 0;
        else if (*letter == "b") mapped = 1;
    }
    const std::string key = font_key(mapped);
    if (!object_member(*this, "fonts").contains(key))
        throw NotSupported("\"" + key + "\" is not a valid font in the current profile");
    return mapped;
}

// get_font() has already checked that the key exists, so at() finds it.
Json BaseProfile::get_columns(const Font& font) const {
    const std::string key = font_key(get_font(font));
    const Json& record = object_member(*this, "fonts").at(key);
    if (!record.is_object())
        throw ValueError("the record of font " + in_quotes(key) + " is not an object");
    return member(record, "columns");
}

// An unknown feature gives a null value and no error; a profile without a "features" object still
// throws.
Json BaseProfile::supports(std::string_view feature) const {
    const Json& features = object_member(*this, "features");
    auto it = features.find(feature);
    return it == features.end() ? Json() : *it;
}

// Turns the number-to-name table round into name to number. When two numbers share a name, the one
// visited last stays.
std::map<std::string, std::string> BaseProfile::get_code_pages() const {
    std::map<std::string, std::string> pages;
    for (const auto& [number, name] : object_member(*this, "codePages").items()) {
        if (!name.is_string())
            throw ValueError("the name of code page " + in_quotes(number) + " is not text");
        pages[name.get<std::string>()] = number;
    }
    return pages;
}

Profile::Profile(std::optional<int> columns, Json features)
    : BaseProfile(loaded_state()->default_type),
      columns_(columns ? Json(*columns) : Json()),
      features_(Json::object()) {
    if (!features.is_null() && !features.is_object())
        throw ValueError("the features of a Profile must be an object");
    // Null counts as empty here, so features_ stays an empty object and is never null.
    if (!features.empty()) features_ = std::move(features);
}

// Columns and features come from this object alone, even when unset; they do not fall back to the
// default profile's record.
const Json& Profile::get(std::string_view name) const {
    if (name == "columns") return columns_;
    if (name == "features") return features_;
    return BaseProfile::get(name);
}

// A width given at construction holds for every font, and the font is then not checked; without
// one, the default profile's font record decides.
Json Profile::get_columns(const Font& font) const {
    if (!columns_.is_null()) return columns_;
    return BaseProfile::get_columns(font);
}

}  // namespace quorvel::capabilities
