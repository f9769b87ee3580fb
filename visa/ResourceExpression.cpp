/*
 * Matches resource names against a VISA search expression, without regard to case. The constructor
 * parses by recursive descent, from alternatives through sequences and repeats to single elements,
 * and each level returns a fragment: a start state and the exits still to be connected. Once the
 * whole expression is read, the open exits are tied to a match state. A search then follows all
 * possible states at once, so it never backtracks, and its cost grows with the name's length times
 * the number of states.
 */
#include "ResourceExpression.h"

#include <cctype>

namespace visa {

namespace {

unsigned char upper(unsigned char c)
{
    return static_cast<unsigned char>(std::toupper(c));
}

// Counts nested parentheses: 64 levels are accepted, the 65th is refused. This bounds the parser's
// recursion.
constexpr int maxDepth = 64;
// Also bounds the number of states, and with it the recursion in follow.
constexpr size_t maxLength = 1024; // far beyond any resource name

} // namespace

// "?" is any one character; "*" and "+" repeat the element before them; "[...]" and "[^...]" take one
// character of a list (with ranges "a-z"); "|" separates alternatives and "(...)" groups; "\" makes the
// next character stand for itself, as does every other character. Compiled to a Thompson automaton.
ResourceExpression::ResourceExpression(const std::string &expression)
{
    if (expression.empty() || expression.size() > maxLength)
        return;
    size_t i = 0;
    Fragment f;
    // A stray ")" ends the sequence early and leaves text unread, which makes the expression
    // invalid.
    if (!parseAlternation(expression, i, f, 0) || i != expression.size())
        return;
    State match;
    match.kind = Kind::Match;
    patch(f.ends, add(match));
    start = f.start;
    valid = true;
}

int ResourceExpression::add(State s)
{
    states.push_back(std::move(s));
    return int(states.size()) - 1;
}

// Connects open exits to a state. The flag in each exit says which of the two outputs is meant.
void ResourceExpression::patch(const std::vector<Exit> &ends, int to)
{
    for (const Exit &x : ends)
        (x.second ? states[size_t(x.state)].out2 : states[size_t(x.state)].out) = to;
}

bool ResourceExpression::parseAlternation(const std::string &e, size_t &i, Fragment &f, int depth)
{
    if (depth > maxDepth)
        return false;
    if (!parseSequence(e, i, f, depth))
        return false;
    while (i < e.size() && e[i] == '|') {
        ++i;
        Fragment g;
        if (!parseSequence(e, i, g, depth))
            return false;
        // Each further alternative adds a split in front of the earlier ones: "a|b|c" becomes a
        // split between c and a split between a and b. The exits of all branches are collected.
        State split;
        split.kind = Kind::Split;
        split.out = f.start;
        split.out2 = g.start;
        f.start = add(split);
        f.ends.insert(f.ends.end(), g.ends.begin(), g.ends.end());
    }
    return true;
}

bool ResourceExpression::parseSequence(const std::string &e, size_t &i, Fragment &f, int depth)
{
    bool any = false;
    while (i < e.size() && e[i] != '|' && e[i] != ')') {
        Fragment next;
        if (!parseRepeat(e, i, next, depth))
            return false;
        if (!any) {
            f = next;
            any = true;
        } else {
            patch(f.ends, next.start);
            f.ends = next.ends;
        }
    }
    // Reached for "()" or for nothing beside a "|", so "USB(0|)" matches both "USB0" and "USB".
    if (!any) {
        // An empty sequence: a state that only passes on.
        State pass;
        pass.kind = Kind::Split;
        f.start = add(pass);
        f.ends = {{f.start, false}};
    }
    return true;
}

bool ResourceExpression::parseRepeat(const std::string &e, size_t &i, Fragment &f, int depth)
{
    if (!parseAtom(e, i, f, depth))
        return false;
    while (i < e.size() && (e[i] == '*' || e[i] == '+')) {
        const bool star = e[i] == '*';
        ++i;
        State split;
        split.kind = Kind::Split;
        // The split leads back into the element or out through its second output. For "+" the
        // start stays at the element, so it is taken at least once; for "*" the start moves to the
        // split, so it can be skipped.
        split.out = f.start;
        const int s = add(split);
        patch(f.ends, s);
        f.ends = {{s, true}};
        if (star)
            f.start = s;
    }
    return true;
}

bool ResourceExpression::parseAtom(const std::string &e, size_t &i, Fragment &f, int depth)
{
    if (i >= e.size())
        return false;
    State s;
    const unsigned char c = static_cast<unsigned char>(e[i]);
    switch (c) {
    case '*':
    case '+':
    case '|':
    case ')':
        return false;
    case '(': {
        ++i;
        if (!parseAlternation(e, i, f, depth + 1) || i >= e.size() || e[i] != ')')
            return false;
        ++i;
        return true;
    }
    case '?':
        s.kind = Kind::Any;
        ++i;
        break;
    case '[': {
        ++i;
        s.kind = Kind::Set;
        s.set.assign(256, false);
        bool negate = false;
        if (i < e.size() && e[i] == '^') {
            negate = true;
            ++i;
        }
        bool closed = false;
        while (i < e.size()) {
            unsigned char a = static_cast<unsigned char>(e[i]);
            if (a == ']') {
                closed = true;
                ++i;
                break;
            }
            if (a == '\\' && i + 1 < e.size())
                a = static_cast<unsigned char>(e[++i]);
            ++i;
            unsigned char b = a;
            // A "-" right before the closing bracket is no range and stands for itself.
            if (i + 1 < e.size() && e[i] == '-' && e[i + 1] != ']') {
                b = static_cast<unsigned char>(e[i + 1]);
                i += 2;
            }
            // The counter is wider than a byte, so a range that ends at 255 still terminates. A
            // reversed range such as "z-a" adds nothing.
            for (unsigned v = a; v <= b; ++v)
                s.set[upper(static_cast<unsigned char>(v))] = true;
        }
        if (!closed)
            return false;
        // The flip also turns on the lower-case slots, but matches looks up upper-case characters
        // only, so "[^a]" still refuses "a".
        if (negate)
            s.set.flip();
        break;
    }
    case '\\':
        if (i + 1 >= e.size())
            return false; // a lone "\" at the end escapes nothing
        s.kind = Kind::Char;
        s.c = upper(static_cast<unsigned char>(e[i + 1]));
        i += 2;
        break;
    default:
        s.kind = Kind::Char;
        s.c = upper(c);
        ++i;
    }
    f.start = add(std::move(s));
    f.ends = {{f.start, false}};
    return true;
}

// Adds every state reachable without taking a character. Splits are passed through and never
// stored, so the set holds only states that take a character or mean a match.
void ResourceExpression::follow(int state, std::vector<int> &set, std::vector<unsigned> &mark,
                                unsigned gen) const
{
    // The mark keeps a state from entering twice in one step and stops endless recursion in loops
    // such as "()*".
    if (state < 0 || mark[size_t(state)] == gen)
        return;
    mark[size_t(state)] = gen;
    const State &s = states[size_t(state)];
    if (s.kind == Kind::Split) {
        follow(s.out, set, mark, gen);
        follow(s.out2, set, mark, gen);
        return;
    }
    set.push_back(state);
}

bool ResourceExpression::matches(const std::string &resourceName) const
{
    if (!valid)
        return false;
    std::vector<unsigned> mark(states.size(), 0);
    unsigned gen = 1;
    std::vector<int> current, next;
    follow(start, current, mark, gen);
    for (const char ch : resourceName) {
        const unsigned char c = upper(static_cast<unsigned char>(ch));
        next.clear();
        // A new generation makes all old marks stale without clearing the vector.
        ++gen;
        for (const int id : current) {
            const State &s = states[size_t(id)];
            const bool takes = s.kind == Kind::Any || (s.kind == Kind::Char && s.c == c) ||
                               (s.kind == Kind::Set && s.set[c]);
            if (takes)
                follow(s.out, next, mark, gen);
        }
        current.swap(next);
        if (current.empty())
            return false;
    }
    // Looked at only after the last character, so the whole name must fit: "USB" does not match
    // "USB0".
    for (const int id : current)
        if (states[size_t(id)].kind == Kind::Match)
            return true;
    return false;
}

} // namespace visa
