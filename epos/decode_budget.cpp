#include "epos/decode_budget.h"

#include <string>

#include "base/errors.h"

namespace quorvel::epos {

DecodeBudget::Lease DecodeBudget::take(std::size_t bytes, const std::string& client,
                                       std::chrono::milliseconds patience) {
    if (bytes > capacity())
        throw ValueError("Image decoding needs " + std::to_string(bytes) + " bytes, more than the " +
                         std::to_string(capacity()) + " all pictures may hold at once");
    auto lease = quota_.take(bytes, client, patience);
    if (!lease)
        throw BusyError("Too many pictures are being decoded at once: no room for " + std::to_string(bytes) +
                        " bytes within " + std::to_string(patience.count()) + " ms");
    return std::move(*lease);
}

DecodeBudget& decode_budget() {
    static DecodeBudget budget(DECODE_MEMORY_BUDGET);
    return budget;
}

}  // namespace quorvel::epos
