// The values each configuration option accepts: a number where the option holds one (and a
// whole one where it counts), a port, an IPv4 address, a range where values outside it break
// the server; and the option key nearest to a misspelt one. Pure functions over the option
// table's keys and types; any thread.
#pragma once

#include <string>
#include <vector>

namespace optionRules {

// Why the value does not suit the option of the key (a lower-case table key without its
// "_N"), as "must be ..." text; empty when it does. Text options take any value except the
// addresses.
std::string refusal(std::string const& key, std::string const& value);

// The key among keys nearest to name by edit distance, when it is near enough to be the one
// meant (at most two edits, and fewer than half of the name's bytes); empty otherwise.
std::string nearestKey(std::string const& name, std::vector<std::string> const& keys);

} // namespace optionRules
