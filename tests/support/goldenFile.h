// Golden files: long texts that tests pin byte for byte (pages, documents, style sheets, a
// rewritten configuration file), kept under tests/<folder>/golden/ instead of as strings in a
// test. Setting KX_WRITE_GOLDEN makes expectGolden rewrite its file from what the code gives now
// (review the difference before committing it).
#pragma once

#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kxtest {

// tests/<folder>/golden/<name> in the source tree.
inline std::string goldenPath(std::string const& folder, std::string const& name) {
    return std::string(KX_SOURCE_DIR) + "/tests/" + folder + "/golden/" + name;
}

// The golden file's bytes; a missing or empty file fails the test.
inline std::string goldenText(std::string const& folder, std::string const& name) {
    std::string const text = tempFolder::read(goldenPath(folder, name));
    EXPECT_FALSE(text.empty()) << "no golden file " << goldenPath(folder, name);
    return text;
}

// Expects actual to be the golden file byte for byte.
inline void expectGolden(std::string const& folder, std::string const& name,
                         std::string const& actual) {
    if (std::getenv("KX_WRITE_GOLDEN") != nullptr) {
        tempFolder::write(goldenPath(folder, name), actual);
    }
    EXPECT_EQ(goldenText(folder, name), actual) << name;
}

} // namespace kxtest
