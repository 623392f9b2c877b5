#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quandrel::QuarantineCopy {

// The review row's text for a quarantined object: the wording of a known reason code (compared exactly), else the
// detail through detailText(), else a general line.
std::string reason(const std::optional<std::string>& code, const std::optional<std::string>& detail);

// "Not signed by your devices" when the detail speaks of signing (device-id, unsigned, signature, in any case);
// otherwise the detail unchanged.
std::string detailText(std::string_view detail);

} // namespace quandrel::QuarantineCopy
