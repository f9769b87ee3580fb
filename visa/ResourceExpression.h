// VISA resource expressions ("USB?*INSTR", "?*::INSTR", "USB[0-9]::?*"), matched case-insensitively.
#pragma once

#include <regex>
#include <string>

namespace visa {

class ResourceExpression
{
public:
    explicit ResourceExpression(const std::string &expression);
    bool isValid() const { return valid; }
    bool matches(const std::string &resourceName) const;

private:
    std::regex pattern;
    bool valid = false;
};

} // namespace visa
