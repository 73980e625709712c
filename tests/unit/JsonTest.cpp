/*
 * Checks that parseJson accepts exactly one JSON value, keeps member order, and limits nesting
 * depth without being misled by string contents.
 */
#include "Qel/Json.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tarnwick;

TEST(ParseJson, ReadsOneValueAndKeepsMemberOrder) {
    const auto value = parseJson(R"({"b":1,"a":[true,null,"x"]})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->dump(), R"({"b":1,"a":[true,null,"x"]})");
    EXPECT_FALSE(parseJson("{} {}").has_value());
    EXPECT_FALSE(parseJson("<html>").has_value());
}

TEST(ParseJson, RefusesNestingBeyondTheLimitButNotBracketsInsideStrings) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parseJson(nested(maxJsonDepth)).has_value());
    EXPECT_FALSE(parseJson(nested(maxJsonDepth + 1)).has_value());
    // A million levels must be refused as well, not followed until the stack runs out.
    EXPECT_FALSE(parseJson(nested(1'000'000)).has_value());
    // The real depth here is 1. The escaped quote does not end the string, so the { after it must
    // not count either.
    const std::string brackets = "[\"" + std::string(2000, '[') + "\\\"{\"]";
    EXPECT_TRUE(parseJson(brackets).has_value());
}
