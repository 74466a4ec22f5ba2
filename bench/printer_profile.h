// The printer the benchmarks render for: an 80 mm receipt printer, 576 dots
// wide, as most shops have. Built in place so no capability file is read.
#pragma once

#include <memory>

#include "epos/capabilities.h"

namespace quorvel::bench {

inline capabilities::ProfilePtr printer_80mm() {
    auto type = std::make_shared<capabilities::ProfileType>();
    type->name = "DefaultProfile";
    type->profile_data = std::make_shared<const capabilities::Json>(capabilities::Json::parse(R"({
        "fonts": {"0": {"columns": 48}, "1": {"columns": 64}},
        "media": {"width": {"mm": 80, "pixels": 576}}})"));
    return std::make_shared<capabilities::BaseProfile>(type);
}

}  // namespace quorvel::bench
