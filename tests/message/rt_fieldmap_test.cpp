// Field dictionary: loading, indexes, lookups and the process-wide default.
#include "zelk/RT_FieldMap.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

using QUV::RT_FieldMap;

namespace {

// Five of the seven elements load: NOTYPE lacks a type and OTHER has a different tag. Several
// tests rely on the order and on the repeats, name BID with ids 22 and 23, and id 22 with names
// BID and BID2.
const char kDuplicates[] =
    "<?xml version=\"1.0\"?>\n"
    "<FieldDictionary>\n"
    "  <Field name=\"BID\" id=\"22\" type=\"4\"/>\n"
    "  <Field name=\"BID\" id=\"23\" type=\"4\"/>\n"
    "  <Field name=\"BID2\" id=\"22\" type=\"3\"/>\n"
    "  <Field name=\"NOTYPE\" id=\"30\"/>\n"
    "  <Other name=\"OTHER\" id=\"31\" type=\"2\"/>\n"
    "  <Field name=\"52WEEK\" id=\"77\" type=\"5\">text is ignored</Field>\n"
    "  <Field name=\"ODD\" id=\"12x\" type=\"42\"/>\n"
    "</FieldDictionary>\n";

class FieldMap : public ::testing::Test {
protected:
    // The default is process-wide, so it is cleared even when an assertion ends a test early.
    // Clearing does not delete the map; each test destroys what it created.
    void TearDown() override { RT_FieldMap::set_default(nullptr); }
};

TEST_F(FieldMap, IndexesKeepFirstNameAndLastId) {
    // sizeof counts the terminating zero of the array, so 1 is taken off to pass the XML text
    // alone.
    RT_FieldMap* map = RT_FieldMap::create(kDuplicates, sizeof kDuplicates - 1, false);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(RT_FieldMap::get_default(), nullptr);
    EXPECT_EQ(map->count(), 5u);
    EXPECT_EQ(map->get_id("BID"), 22);
    // The two indexes settle repeats in opposite ways. By name the first definition wins, so BID
    // gives 22; by id the last one wins, so 22 gives BID2 and its type 3 instead of BID and type
    // 4.
    EXPECT_STREQ(map->get_name(22, "?"), "BID2");
    EXPECT_STREQ(map->get_name(23, "?"), "BID");
    EXPECT_EQ(map->get_type(22), RT_FieldMap::RT_IntegerType);
    EXPECT_EQ(map->get_type(23), RT_FieldMap::RT_PriceType);
    RT_FieldMap::FieldType t = RT_FieldMap::RT_Reserved;
    EXPECT_EQ(map->get_id("BID2", &t), 22);
    EXPECT_EQ(t, RT_FieldMap::RT_IntegerType);
    // Incomplete and foreign elements are skipped.
    EXPECT_EQ(map->get_id("NOTYPE"), 0);
    EXPECT_EQ(map->get_id("OTHER"), 0);
    EXPECT_STREQ(map->get_name(30, "none"), "none");
    // Numbers are read as strtol does; the type is kept unchecked.
    EXPECT_EQ(map->get_id("ODD"), 12);
    EXPECT_EQ(static_cast<int>(map->get_type(12)), 42);
    RT_FieldMap::destroy(map);
}

TEST_F(FieldMap, DigitLedNamesAreNumbers) {
    RT_FieldMap* map = RT_FieldMap::create(kDuplicates, sizeof kDuplicates - 1, false);
    ASSERT_NE(map, nullptr);
    // The element declares id 77, yet the leading digits of the name are read as the number 52.
    // Its declared id is reached by position, as the load order test shows.
    EXPECT_EQ(map->get_id("52WEEK"), 52);
    RT_FieldMap::FieldType t = RT_FieldMap::RT_Reserved;
    EXPECT_EQ(map->get_id("23", &t), 23);
    EXPECT_EQ(t, RT_FieldMap::RT_PriceType);
    // An id that no element defines still comes back as its number. Only the null type tells the
    // caller that the dictionary does not know it.
    EXPECT_EQ(map->get_id("999", &t), 999);
    EXPECT_EQ(t, RT_FieldMap::RT_NullType);
    EXPECT_EQ(map->get_id("UNKNOWN", &t), 0);
    EXPECT_EQ(t, RT_FieldMap::RT_NullType);
    EXPECT_EQ(map->get_id(nullptr), 0);
    RT_FieldMap::destroy(map);
}

TEST_F(FieldMap, PositionsInLoadOrder) {
    RT_FieldMap* map = RT_FieldMap::create(kDuplicates, sizeof kDuplicates - 1, false);
    ASSERT_NE(map, nullptr);
    const char* names[] = {"BID", "BID", "BID2", "52WEEK", "ODD"};
    const int ids[] = {22, 23, 22, 77, 12};
    // Repeated names and ids keep their own positions. The loop runs to count(), so a loadable
    // element added to kDuplicates needs an entry in both arrays, or they are read past their end.
    for (unsigned i = 0; i < map->count(); ++i) {
        EXPECT_STREQ(map->get_name_by_idx(i), names[i]);
        EXPECT_EQ(map->get_id_by_idx(i), ids[i]);
    }
    EXPECT_EQ(map->get_type_by_idx(3), RT_FieldMap::RT_DecimalType);
    // The first position past the end gives null, 0 and the null type, so the name must be checked
    // before it is used as a string.
    EXPECT_EQ(map->get_name_by_idx(map->count()), nullptr);
    EXPECT_EQ(map->get_id_by_idx(map->count()), 0);
    EXPECT_EQ(map->get_type_by_idx(map->count()), RT_FieldMap::RT_NullType);
    RT_FieldMap::destroy(map);
}

TEST_F(FieldMap, AppendRebuildsTheIndexesOverAllDefinitions) {
    zelk_test::TempDir dir;
    const std::string path = dir.file("more.xml");
    zelk_test::write_file(path,
                          "<Field name=\"ASK\" id=\"25\" type=\"4\"/>\n<Field name=\"BID\" id=\"25\" type=\"3\"/>\n");
    RT_FieldMap* map = RT_FieldMap::create(kDuplicates, sizeof kDuplicates - 1, false);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->append(path.c_str()), QUV::RT_NO_ERROR);
    // Five definitions plus the two appended ones. For id 25 the later BID replaces ASK in the id
    // index, while the name BID keeps id 22 from the first load.
    EXPECT_EQ(map->count(), 7u);
    EXPECT_EQ(map->get_id("ASK"), 25);
    EXPECT_EQ(map->get_id("BID"), 22);  // still its first definition
    EXPECT_STREQ(map->get_name(25, "?"), "BID");
    // A missing file and a null buffer have different error codes, and both leave the seven
    // definitions in place.
    EXPECT_EQ(map->append(dir.file("missing.xml").c_str()), QUV::RT_E_NOT_FOUND);
    EXPECT_EQ(map->append(nullptr, 3), QUV::RT_E_RESOURCE);
    EXPECT_EQ(map->count(), 7u);
    RT_FieldMap::destroy(map);
}

TEST_F(FieldMap, CreateFromAFile) {
    zelk_test::TempDir dir;
    const std::string path = dir.file("fields.xml");
    zelk_test::write_file(path, kDuplicates);
    RT_FieldMap* map = RT_FieldMap::create(path.c_str(), false);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->count(), 5u);
    RT_FieldMap::destroy(map);
    // The flag asks for the new map to become the default, so the null default checked below shows
    // that a failed load installs nothing.
    EXPECT_EQ(RT_FieldMap::create(dir.file("missing.xml").c_str(), true), nullptr);
    EXPECT_EQ(RT_FieldMap::create(static_cast<const char*>(nullptr), true), nullptr);
    EXPECT_EQ(RT_FieldMap::get_default(), nullptr);
}

TEST_F(FieldMap, DefaultMap) {
    RT_FieldMap* first = RT_FieldMap::create(kDuplicates, sizeof kDuplicates - 1, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(RT_FieldMap::get_default(), first);
    // A failed create leaves the default alone.
    zelk_test::TempDir dir;
    EXPECT_EQ(RT_FieldMap::create(dir.file("missing.xml").c_str(), true), nullptr);
    EXPECT_EQ(RT_FieldMap::get_default(), first);
    // The previous default is not deleted: its owner destroys it, once.
    RT_FieldMap* second = RT_FieldMap::create(kDuplicates, sizeof kDuplicates - 1, true);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(RT_FieldMap::get_default(), second);
    EXPECT_EQ(first->get_id("BID"), 22);
    // Destroying a map that is no longer the default leaves the current default alone. Destroying
    // the current one, as done with second below, also resets the default to null.
    RT_FieldMap::destroy(first);
    EXPECT_EQ(RT_FieldMap::get_default(), second);
    // set_default returns the map it replaces: first second, then null once the default has been
    // cleared.
    EXPECT_EQ(RT_FieldMap::set_default(nullptr), second);
    EXPECT_EQ(RT_FieldMap::set_default(second), nullptr);
    RT_FieldMap::destroy(second);
    EXPECT_EQ(RT_FieldMap::get_default(), nullptr);
    RT_FieldMap::destroy(nullptr);
}

}  // namespace
