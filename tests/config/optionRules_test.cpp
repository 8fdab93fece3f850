// The values each option takes, and the option named for a misspelt key: pure functions fed
// from tables.
#include "config/optionRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(optionRules, refusesWhatTheOptionCannotTakeAndTakesTheRest) {
    const std::string port = "must be a port number from 1 to 65534";
    const struct {
        const char* key;
        const char* value;
        std::string refusal;
    } rows[] = {
        {"portbase", "8000", ""},
        {"portbase", "+8000", ""},
        {"portbase", "65534", ""},
        {"portbase", "65535", port},
        {"portbase", "0", port},
        {"portbase", "", port},
        {"portbase", "80a", port},
        {"portbase", "99999999999999999999", port},
        {"ypport", "65535", ""},
        {"srcip", "", ""},
        {"srcip", "ANY", ""},
        {"srcip", "10.1.2.3", ""},
        {"dstip", "radio.example",
         "must be an IPv4 address of this machine (such as 127.0.0.1), "
         "or any"},
        {"destip", "1.2.3.4.5",
         "must be an IPv4 address of this machine (such as 127.0.0.1), "
         "or any"},
        {"maxuser", "0", ""},
        {"maxuser", "4294967295", ""},
        {"maxuser", "-1", "must be a whole number from 0 to 4294967295"},
        {"streammaxuser", "1.5", "must be a whole number from 0 to 4294967295"},
        {"screenlog", "0", ""},
        {"screenlog", "2", ""},
        {"screenlog", "true", "must be a number: 0 (off) or 1 (on)"},
        {"adaptivebuffersize", "0.25", ""},
        {"adaptivebuffersize", "1e3", ""},
        {"adaptivebuffersize", "nan", "must be a number"},
        {"adaptivebuffersize", "1s", "must be a number"},
        {"autodumpsourcetime", "-3", ""}, // below 1: the time-out rule warns and uses the default
        {"autodumpsourcetime", "soon", "must be a whole number"},
        {"autodumpsourcetime", "3000000000",
         "must be a whole number from -2147483648 to "
         "2147483647"},
        {"buffertype", "2", "must be a whole number from 0 to 1"},
        {"metainterval", "1", ""},
        {"metainterval", "0", "must be a whole number from 1 to 2147483647"},
        {"cpucount", "1025", "must be a whole number from 0 to 1024"},
        {"songhistory", "-1", "must be a whole number from 0 to 2147483647"},
        {"password", "any text at all", ""},
        {"nosuchkey", "x", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(optionRules::refusal(row.key, row.value), row.refusal)
            << row.key << "=" << row.value;
    }
}

TEST(optionRules, namesTheNearestKeyOnlyWhenItIsNear) {
    const std::vector<std::string> keys = {"portbase", "password", "maxuser", "logfile", "yp2"};
    const struct {
        const char* name;
        const char* nearest;
    } rows[] = {
        {"portbsae", "portbase"}, {"prtbase", "portbase"},
        {"pasword", "password"},  {"maxusers", "maxuser"},
        {"logfil", "logfile"},    {"yp3", "yp2"},
        {"colour", ""},           {"x", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(optionRules::nearestKey(row.name, keys), row.nearest) << row.name;
    }
}

} // namespace
