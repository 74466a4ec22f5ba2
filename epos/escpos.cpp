#include "epos/escpos.h"

#include <cmath>
#include <limits>
#include <utility>

#include "epos/console.h"
#include "epos/cp437.h"
#include "epos/job_memory.h"
#include "epos/raster.h"
#include "base/whole_number.h"
#include "base/errors.h"

namespace quorvel::epos {

namespace {

using capabilities::Json;

// Print mode off, then normal size as two more print-mode commands, upside
// down, smoothing, bold and underline off.
constexpr std::string_view PLAIN_TEXT{
    "\x1b\x21\x00"
    "\x1b\x21\x00\x1b\x21\x00"
    "\x1b\x7b\x00"
    "\x1d\x62\x00"
    "\x1b\x45\x00"
    "\x1b\x2d\x00",
    21};
constexpr std::string_view REVERSE_OFF{"\x1d\x42\x00", 3};
constexpr std::string_view SELECT_CP437{"\x1b\x74\x00", 3};

int justification(std::string_view align) {
    if (align == "left") return 0;
    if (align == "center") return 1;
    if (align == "right") return 2;
    throw KeyError("'" + std::string(align) + "'");
}

// The media width of the profile as a whole number, or nullopt when it is
// not set or holds none.
std::optional<std::int64_t> media_width(const Json& profile_data, bool tell_unset) {
    const auto media = profile_data.find("media");
    if (media == profile_data.end() || !media->is_object()) return std::nullopt;
    const auto width = media->find("width");
    if (width == media->end() || !width->is_object()) return std::nullopt;
    const auto pixels = width->find("pixels");
    if (pixels == width->end()) return std::nullopt;

    const Json& value = *pixels;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "Unknown" && tell_unset)
            print_line("The media.width.pixel field of the printer profile is not set. "
                       "The center flag will have no effect.");
        return parse_whole_number(text);
    }
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double whole = std::trunc(value.get<double>());
        if (whole >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (whole <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(whole);
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    throw ValueError("media.width.pixels of the printer profile is not a number: " + value.dump());
}

}  // namespace

void check_media_width(const capabilities::BaseProfile& profile, std::size_t width, bool tell_unset) {
    const auto limit = media_width(profile.profile_data(), tell_unset);
    if (limit && static_cast<std::int64_t>(width) > *limit)
        throw ValueError("Image width is too large (" + std::to_string(width) + " > " +
                         std::to_string(*limit) + ")");
}

Generator::Generator() : Generator(capabilities::get_profile()) {}

Generator::Generator(capabilities::ProfilePtr profile) : profile_(std::move(profile)) {}

void Generator::make_room(std::size_t more) {
    if (charge_) charge_->make_room(out_, more);
}

void Generator::style(std::string_view align) {
    make_room(PLAIN_TEXT.size() + 6 + REVERSE_OFF.size());
    out_ += PLAIN_TEXT;
    const int font = std::get<int>(profile_->get_font(capabilities::Font{std::string("a")}));
    out_ += {'\x1b', '\x4d', static_cast<char>(font)};
    const int n = justification(align);
    out_ += {'\x1b', '\x61', static_cast<char>(n)};
    out_ += REVERSE_OFF;
}

void Generator::text(std::string_view utf8) {
    if (utf8.empty()) return;
    // Code page 437 takes at most one byte for each byte of UTF-8.
    make_room(SELECT_CP437.size() + utf8.size());
    if (!code_page_selected_) {
        out_ += SELECT_CP437;
        code_page_selected_ = true;
    }
    append_cp437(out_, utf8);
}

void Generator::image(const BilevelImage& img) {
    // Room for the commands and for the cut and a few lines after them, so
    // that the buffer of a large picture is not doubled for a handful of bytes.
    // (A charged output gets its room with the charge's own slack.)
    constexpr std::size_t SLACK = 4096;
    const std::size_t bytes = 8 * (img.height / FRAGMENT_HEIGHT + 1) + img.bits.size();
    if (charge_)
        charge_->make_room(out_, bytes);
    else
        out_.reserve(out_.size() + bytes + SLACK);
    image_rows(img, 0, img.height);
}

void Generator::raw(std::string_view bytes) {
    make_room(bytes.size());
    out_ += bytes;
}

void Generator::feed(std::size_t count) {
    make_room(count);
    out_.append(count, '\n');
}

// The check runs for the whole picture and again for each of its strips, as
// the profile's "not set" notice does.
void Generator::image_rows(const BilevelImage& img, std::size_t first_row, std::size_t rows) {
    check_media_width(*profile_, img.width);
    if (rows > FRAGMENT_HEIGHT) {
        for (std::size_t done = 0; done < rows; done += FRAGMENT_HEIGHT)
            image_rows(img, first_row + done, std::min(FRAGMENT_HEIGHT, rows - done));
        return;
    }
    append_raster_command(out_, img, first_row, rows);
}

std::string Generator::take_output() {
    return std::exchange(out_, std::string{});
}

}  // namespace quorvel::epos
