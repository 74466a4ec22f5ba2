// The printer capability database (capabilities_win.json beside the
// executable) and the printer profile objects built from it.
#pragma once

namespace quorvel::capabilities {

// Loads the database once; throws when the file is missing or unusable.
void load();

}  // namespace quorvel::capabilities
