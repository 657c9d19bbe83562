/*
 * Checks the field id constants from two sides. One test compares compiled constants with a table
 * of expected numbers; the other opens the header as text and parses its declarations, which finds
 * a missing, repeated or misplaced id that the table does not list. The build has to define
 * ZELK_RT_FIELDS_HEADER as the path of that header, and the file must be readable at run time. The
 * tests share no state.
 */
#include "zelk/rt_fields.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace F = QUV::FIDS;

namespace {

TEST(FieldIds, ValuesTheLibraryReliesOn) {
    struct Case {
        F::FieldID id;
        unsigned value;
    };
    const Case cases[] = {
        {F::RESERVED, 0},          {F::MSG_TYPE, 1},          {F::SEQUENCE, 2},         {F::UNCHANGED_FIELDS, 95},
        {F::BID_1, 100},           {F::BID_DATE_1, 101},      {F::BID_TIME_1, 102},     {F::BID_VOL_1, 104},
        {F::BID_INDEX_1, 150},     {F::ASK_1, 200},           {F::ASK_DATE_1, 201},     {F::ASK_TIME_1, 202},
        {F::ASK_VOL_1, 204},       {F::ASK_INDEX_1, 250},     {F::ORDER_CODE, 520},     {F::MARKET_MAKER_ID, 523},
        {F::AUTH_SERVICE, 8998},   {F::USER_HOST, 8999},      {F::SERVICE_NAME, 9000},  {F::GENERATOR, 9008},
        {F::SALT, 9009},           {F::DEFAULT_SERVICE, 9010}, {F::PARAM_1, 9011},      {F::PARAM_9, 9019},
        {F::RET_VAL, 9020},        {F::GEN_VAL_1, 9021},      {F::MD_BINARY_SIZE, 9050}, {F::MD_BINARY, 9051},
        {F::GEN_VAL_200, 9220},    {F::USER_LOGIN_STATUS, 9221}, {F::USER_PERMISSIONS, 9222},
        {F::FIELD_NAME, 9333},     {F::FIELD_ID, 9334},       {F::FIELD_TYPE, 9335},    {F::TBL_ROW_1, 3121},
        {F::TBL_ROW_100, 3220},    {F::TBL_ROW_200, 3320},    {F::TBL_LAST_ROW, 3111},  {F::HEADLINE, 7000},
        {F::SUBSIDIZED_SEVEN_DAY_YIELD, 10052},
    };
    for (const Case& c : cases) EXPECT_EQ(c.id, c.value);
}

// Every declaration of the header: 881 distinct names with distinct ascending 16-bit values.
TEST(FieldIds, HeaderHoldsAllNamesOnce) {
    std::ifstream in(ZELK_RT_FIELDS_HEADER);
    ASSERT_TRUE(in) << ZELK_RT_FIELDS_HEADER;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::set<std::string> names;
    std::vector<long> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Words are split at blanks, so "const FieldID BID_1 = 100;" gives five parts and the
        // number stops at the semicolon. A declaration written without blanks around the equals
        // sign is skipped and shows up as a count below 881.
        std::istringstream words(line);
        std::string c, type, name, eq;
        long value = -1;
        if (!(words >> c >> type >> name >> eq >> value) || c != "const" || type != "FieldID") continue;
        ASSERT_EQ(eq, "=") << line;
        names.insert(name);
        values.push_back(value);
    }
    // The vector counts declarations and the set drops repeated names, so both must reach 881 to
    // prove that each name occurs once.
    EXPECT_EQ(values.size(), 881u);
    EXPECT_EQ(names.size(), 881u);
    // Strictly less also rules out equal neighbours. With the last value at 10052, all of them fit
    // in 16 bits.
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]) << i;
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 0);
    EXPECT_EQ(values.back(), 10052);
    // Nothing between the neighbours the protocol relies on.
    EXPECT_EQ(names.count("PARAM_2"), 0u);
    EXPECT_EQ(names.count("GEN_VAL_2"), 0u);
}

}  // namespace
