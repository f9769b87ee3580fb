#include "ResourceExpression.h"

namespace sim {

ResourceExpression::ResourceExpression(const std::string &expression)
{
    // "?" is any one character; "*" and "+" repeat the element before them; "[...]", "[^...]", "|"
    // and "(...)" keep their meaning; everything else stands for itself.
    std::string re;
    bool inList = false;
    for (char c : expression) {
        if (inList) {
            if (c == ']')
                inList = false;
            else if (c == '\\')
                re += '\\';
            re += c;
            continue;
        }
        switch (c) {
        case '?':
            re += '.';
            break;
        case '*':
        case '+':
        case '|':
        case '(':
        case ')':
            re += c;
            break;
        case '[':
            inList = true;
            re += c;
            break;
        default:
            if (std::string(".^$\\{}]").find(c) != std::string::npos)
                re += '\\';
            re += c;
        }
    }
    if (inList || expression.empty())
        return;
    try {
        pattern = std::regex(re, std::regex::ECMAScript | std::regex::icase);
        valid = true;
    } catch (const std::regex_error &) {
        valid = false;
    }
}

bool ResourceExpression::matches(const std::string &resourceName) const
{
    return valid && std::regex_match(resourceName, pattern);
}

} // namespace sim
