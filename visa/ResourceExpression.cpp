#include "ResourceExpression.h"

namespace visa {

namespace {

void literal(std::string &re, char c)
{
    if (std::string(".^$\\{}[]()|*+?/").find(c) != std::string::npos)
        re += '\\';
    re += c;
}

} // namespace

ResourceExpression::ResourceExpression(const std::string &expression)
{
    // "?" is any one character; "*" and "+" repeat the element before them; "[...]", "[^...]", "|"
    // and "(...)" keep their meaning; "\" makes the next character stand for itself, as does
    // every other character.
    std::string re;
    bool inList = false;
    for (size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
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
        case '\\':
            if (++i == expression.size())
                return; // a lone "\" at the end escapes nothing
            literal(re, expression[i]);
            break;
        default:
            literal(re, c);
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

} // namespace visa
