// The ESC/POS command generator: an in-memory builder of the bytes of one
// ePOS-Print document (style blocks, CP437 text, raster pictures).
#pragma once

#include <string>
#include <string_view>

#include "epos/capabilities.h"
#include "epos/image.h"

namespace quorvel::epos {

class JobCharge;

// Rows per GS v 0 command; taller pictures go out in strips of this height.
inline constexpr std::size_t FRAGMENT_HEIGHT = 960;

// Throws ValueError "Image width is too large (W > M)" when a picture `width`
// dots wide is wider than the media of `profile`. With `tell_unset`, a media
// width the profile leaves "Unknown" is told on standard output (the check
// then passes).
void check_media_width(const capabilities::BaseProfile& profile, std::size_t width, bool tell_unset = true);

class Generator {
public:
    // With the printer capability profile "default" (capabilities::get_profile).
    Generator();
    explicit Generator(capabilities::ProfilePtr profile);

    // Charges the output's memory to `charge` from now on: the output grows
    // only after the charge has grown (JobCharge::make_room), and an append
    // that gets no memory throws before it changes anything. Without one the
    // output grows as a string does.
    void charge_to(JobCharge& charge) { charge_ = &charge; }

    // The 30-byte style block: every text attribute plain, font "a", and the
    // justification for `align` ("left", "center" or "right"; anything else
    // throws KeyError with the value in single quotes).
    void style(std::string_view align);
    // The style block with alignment left.
    void reset_style() { style("left"); }
    // UTF-8 text in code page 437; ESC t 0 goes before the first non-empty
    // text of the generator's life.
    void text(std::string_view utf8);
    // The picture as raster bit-image commands, black pixels as dots, in
    // strips of FRAGMENT_HEIGHT rows. Checks the width against the profile's
    // media width first; on any error nothing has been appended.
    void image(const BilevelImage& img);
    // Bytes that need no generator state (the cut).
    void raw(std::string_view bytes);
    // `count` line feeds, appended in place.
    void feed(std::size_t count);

    const std::string& output() const { return out_; }
    void clear() { out_.clear(); }
    // The accumulated output, moved out; the text state stays as it is.
    std::string take_output();

private:
    void image_rows(const BilevelImage& img, std::size_t first_row, std::size_t rows);
    void make_room(std::size_t more);

    capabilities::ProfilePtr profile_;
    std::string out_;
    JobCharge* charge_ = nullptr;
    bool code_page_selected_ = false;
};

}  // namespace quorvel::epos
