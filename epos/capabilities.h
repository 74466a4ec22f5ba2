// The printer capability database (capabilities_win.json beside the
// executable) and the printer profile objects built from it.
//
// The database is loaded once at server start on the main thread; afterwards
// everything here may be called from any thread. Profile objects refer to
// their record inside the loaded document and never copy it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace quorvel::capabilities {

// Ordered, so that a walk over an object follows the file and a key given
// twice keeps its first place with its last value.
using Json = nlohmann::ordered_json;

// A font as callers name it: a letter ("a", "b", ...) or a number.
using Font = std::variant<int, std::string>;

// The feature key the barcode command would test; nothing here prints barcodes.
inline constexpr std::string_view BARCODE_B = "barcodeB";

// A font that the profile does not have.
class NotSupported : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "NotSupported"; }
};

// Loads `capabilities_win.json` from the capability folder beside the
// executable. Throws OSError (file missing or unreadable, naming the path),
// ValueError (not JSON, a byte-order mark, a top level or `profiles` that is
// not an object) or KeyError ('profiles', 'default'). A failed load leaves
// the database not loaded.
void load();
// The same from `folder`. A second load replaces the database and starts a
// fresh CLASS_CACHE; objects handed out earlier keep their old record alive.
void load_from(const std::filesystem::path& folder);

// The whole parsed document, and the object under its `profiles`.
// Both throw Error when no load has succeeded.
std::shared_ptr<const Json> CAPABILITIES();
std::shared_ptr<const Json> PROFILES();

// A profile type: built once per profile name, shared by all its objects.
struct ProfileType {
    std::string name;                          // e.g. "DefaultProfile"
    std::shared_ptr<const Json> profile_data;  // the database's record itself
};
using ProfileTypePtr = std::shared_ptr<const ProfileType>;

// Reads on a profile object. Lookup errors are KeyError whose text is the
// key in single quotes ('fonts'); a record of the wrong shape is ValueError.
class BaseProfile {
public:
    // A profile with an empty record, of type BaseProfile.
    BaseProfile();
    explicit BaseProfile(ProfileTypePtr type);
    virtual ~BaseProfile() = default;

    // The profile's record. Read optional keys with find()/contains(): a
    // const operator[] on a missing key is undefined behaviour.
    const Json& profile_data() const { return *type_->profile_data; }
    const ProfileTypePtr& type() const { return type_; }
    virtual std::string type_name() const { return type_->name; }

    // Member fall-through: the object's own data member of that name
    // ("profile_data", and a Profile's "columns" and "features"), otherwise
    // the record's key of that name.
    virtual const Json& get(std::string_view name) const;

    // 0 for "a", 1 for "b", otherwise `font` unchanged; NotSupported when the
    // record's `fonts` lacks its decimal text. Font "a": std::get<int>(...).
    virtual Font get_font(const Font& font) const;
    // `columns` of the font's record in `fonts`.
    virtual Json get_columns(const Font& font) const;
    // The value under `feature` in `features`; null when absent.
    virtual Json supports(std::string_view feature) const;
    // Code page name to its number text, from `codePages`; a name under two
    // numbers keeps the later one.
    virtual std::map<std::string, std::string> get_code_pages() const;

private:
    ProfileTypePtr type_;
};
using ProfilePtr = std::shared_ptr<const BaseProfile>;

// The profile "default" with a caller's own line width and feature flags.
// The features of "default" are not merged in.
class Profile : public BaseProfile {
public:
    // Throws Error when no load has succeeded.
    explicit Profile(std::optional<int> columns = std::nullopt, Json features = nullptr);

    std::string type_name() const override { return "Profile"; }
    const Json& get(std::string_view name) const override;
    // `columns` when set, for any font; otherwise that of "default".
    Json get_columns(const Font& font) const override;

    const Json& columns() const { return columns_; }    // a number, or null
    const Json& features() const { return features_; }  // always an object

private:
    Json columns_;
    Json features_;
};

// Constructor arguments for get_profile; only Profile takes them.
struct ProfileArgs {
    std::optional<int> columns;
    Json features;
};

// A new object of the profile type for `name` ("default" when empty). KeyError
// ('name') for a name the database lacks; std::out_of_range for a name that
// cleans to nothing; Error when no load has succeeded. Safe to call from many
// threads at once.
ProfilePtr get_profile(std::string_view name = {});
// A profile type takes no constructor arguments: after the name is resolved,
// this throws ValueError.
ProfilePtr get_profile(std::string_view name, const ProfileArgs& args);
// A Profile object is returned unchanged; a null pointer means "default";
// any other profile object is taken as a name and fails with KeyError.
ProfilePtr get_profile(const ProfilePtr& profile);

// The profile type for `name`, built on first request and cached under the
// name exactly as given. Nothing is cached on failure.
ProfileTypePtr get_profile_class(std::string_view name);

// A snapshot of the cache of profile types, by name as asked for.
std::map<std::string, ProfileTypePtr, std::less<>> CLASS_CACHE();

// `s` reduced to an identifier: ASCII letters, digits and '_' only, leading
// digits dropped; "2nd printer-80" gives "ndprinter80". May be empty.
std::string clean(std::string_view s);

}  // namespace quorvel::capabilities
