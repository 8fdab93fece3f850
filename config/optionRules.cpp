// The accepted values of the configuration options, and the nearest key to a misspelt one.
// Pure; any thread.
#include "config/optionRules.h"

#include "config/optionTable.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>

namespace {

// The option's type letter (b, i, u, d, t) by key, from the option table.
std::map<std::string, char> const& typesByKey() {
    static std::map<std::string, char> const types = [] {
        std::map<std::string, char> byKey;
#define KX_RULE_OPT(key, scope, type, ...) byKey[#key] = #type[0];
#define KX_RULE_ALIAS(key, original) byKey[#key] = byKey[#original];
        KX_CONFIG_OPTIONS(KX_RULE_OPT, KX_RULE_ALIAS)
#undef KX_RULE_OPT
#undef KX_RULE_ALIAS
        return byKey;
    }();
    return types;
}

enum class kind_t { number, port, address };

// A number option's accepted range, or the rule of a port or address option. Options that
// are not listed take any number of their type.
struct rule_t {
    kind_t kind;
    long long low;
    long long high;
};

std::map<std::string, rule_t> const& rulesByKey() {
    static std::map<std::string, rule_t> const rules = {
        // portbase + 1 takes the v1 sources, so it must be a port too.
        {"portbase", {kind_t::port, 1, 65534}},
        {"ypport", {kind_t::port, 1, 65535}},
        {"yport", {kind_t::port, 1, 65535}},
        {"relayport", {kind_t::port, 1, 65535}},
        {"srcip", {kind_t::address, 0, 0}},
        {"dstip", {kind_t::address, 0, 0}},
        {"destip", {kind_t::address, 0, 0}},
        {"buffertype", {kind_t::number, 0, 1}},
        // A listener needs audio between two metadata blocks.
        {"metainterval", {kind_t::number, 1, INT_MAX}},
        // 0 means one network thread per processor.
        {"cpucount", {kind_t::number, 0, 1024}},
        {"songhistory", {kind_t::number, 0, INT_MAX}},
        {"streamsonghistory", {kind_t::number, 0, INT_MAX}},
        {"relayreconnecttime", {kind_t::number, 0, INT_MAX}},
        {"maxhttpredirects", {kind_t::number, 0, INT_MAX}},
        {"ypmaxretries", {kind_t::number, 0, INT_MAX}},
        {"ypreportinterval", {kind_t::number, 0, INT_MAX}},
        {"ypminreportinterval", {kind_t::number, 0, INT_MAX}},
    };
    return rules;
}

// A whole decimal number, optionally signed, and nothing else.
bool wholeNumber(std::string const& text, long long& value) {
    if (text.empty()) {
        return false;
    }
    std::size_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (at == text.size() || !std::all_of(text.begin() + static_cast<long>(at), text.end(),
                                          [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    errno = 0;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool decimalNumber(std::string const& text) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    double const value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

std::string numberRefusal(char type, std::string const& value, rule_t const* rule) {
    if (type == 'd') {
        return decimalNumber(value) ? std::string() : "must be a number";
    }
    long long number = 0;
    bool const whole = wholeNumber(value, number);
    if (type == 'b') {
        return whole ? std::string() : "must be a number: 0 (off) or 1 (on)";
    }
    long long const low = rule ? rule->low : type == 'u' ? 0 : INT_MIN;
    long long const high = rule ? rule->high : type == 'u' ? 4294967295LL : INT_MAX;
    if (whole && number >= low && number <= high) {
        return std::string();
    }
    if (rule && rule->kind == kind_t::port) {
        return "must be a port number from " + std::to_string(low) + " to " + std::to_string(high);
    }
    // A plain signed option names its range only when the number lies outside it.
    if (!rule && type == 'i' && !whole) {
        return "must be a whole number";
    }
    return "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// An address to listen on: empty or "any" mean every address.
std::string addressRefusal(std::string const& value) {
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    in_addr address{};
    if (lower.empty() || lower == "any" || inet_pton(AF_INET, value.c_str(), &address) == 1) {
        return std::string();
    }
    return "must be an IPv4 address of this machine (such as 127.0.0.1), or any";
}

std::size_t editDistance(std::string const& a, std::string const& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t const above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

namespace optionRules {

std::string refusal(std::string const& key, std::string const& value) {
    auto const type = typesByKey().find(key);
    if (type == typesByKey().end()) {
        return std::string();
    }
    auto const found = rulesByKey().find(key);
    rule_t const* const rule = found == rulesByKey().end() ? nullptr : &found->second;
    if (rule && rule->kind == kind_t::address) {
        return addressRefusal(value);
    }
    if (type->second == 't') {
        return std::string();
    }
    return numberRefusal(type->second, value, rule);
}

std::string nearestKey(std::string const& name, std::vector<std::string> const& keys) {
    std::string best;
    std::size_t bestDistance = 3;
    for (std::string const& key : keys) {
        std::size_t const distance = editDistance(name, key);
        if (distance < bestDistance) {
            best = key;
            bestDistance = distance;
        }
    }
    return bestDistance * 2 < name.size() ? best : std::string();
}

} // namespace optionRules
