#pragma once

// The program's own failures that are not tied to one format: a refused upload, missing device credentials,
// a quarantined object that vanished. Each carries the fixed code of its kind and the message the user sees.

#include <stdexcept>
#include <string>

namespace quandrel {

class QuandrelError : public std::runtime_error {
public:
    static constexpr const char* domain = "Quandrel";

    QuandrelError(int code, const std::string& message) : std::runtime_error(message), m_code(code) {}

    int code() const noexcept { return m_code; }

private:
    int m_code;
};

} // namespace quandrel
