// VISA resource expressions ("USB?*INSTR", "?*::INSTR", "USB[0-9]::?*"), matched case-insensitively,
// in time linear in the name whatever the expression (no backtracking).
#pragma once

#include <string>
#include <vector>

namespace visa {

class ResourceExpression
{
public:
    explicit ResourceExpression(const std::string &expression);
    bool isValid() const { return valid; }
    bool matches(const std::string &resourceName) const;

private:
    enum class Kind { Char, Any, Set, Split, Match };
    struct State
    {
        Kind kind = Kind::Match;
        unsigned char c = 0;
        std::vector<bool> set; // Set: which upper-cased bytes it takes
        int out = -1;
        int out2 = -1; // Split only
    };
    struct Exit
    {
        int state;
        bool second; // out2 rather than out
    };
    struct Fragment
    {
        int start = -1;
        std::vector<Exit> ends; // dangling exits, patched to the next state
    };

    int add(State s);
    void patch(const std::vector<Exit> &ends, int to);
    bool parseAlternation(const std::string &e, size_t &i, Fragment &f, int depth);
    bool parseSequence(const std::string &e, size_t &i, Fragment &f, int depth);
    bool parseRepeat(const std::string &e, size_t &i, Fragment &f, int depth);
    bool parseAtom(const std::string &e, size_t &i, Fragment &f, int depth);
    void follow(int state, std::vector<int> &set, std::vector<unsigned> &mark, unsigned gen) const;

    std::vector<State> states;
    int start = -1;
    bool valid = false;
};

} // namespace visa
