// Text dumps of values, fields and messages, with and without a default field dictionary.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "zelk/RT_FieldMap.h"
#include "zelk/RT_Message.h"

using QUV::RT_FidField;
using QUV::RT_Field;
using QUV::RT_FieldMap;
using QUV::RT_Message;

namespace {

template <typename T>
std::string dump(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// Dumps take field names from the process-wide default dictionary, so each test must start without
// one and leave none behind.
class MessageDump : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(RT_FieldMap::get_default(), nullptr); }
    // The default is cleared before the map is freed, so it never points to a destroyed map. Tests
    // that install no map pass null to destroy, which accepts it.
    void TearDown() override {
        RT_FieldMap::set_default(nullptr);
        RT_FieldMap::destroy(m_map);
    }
    void install_map() {
        const std::string xml =
            "<Fields>\n<Field name=\"LAST\" id=\"22\" type=\"4\"/>\n<Field name=\"SYM\" id=\"258\" type=\"2\"/>\n";
        // Passing true makes the map the default, which is how the dump finds it; no stream or
        // message is given the map.
        m_map = RT_FieldMap::create(xml.data(), xml.size(), true);
        ASSERT_NE(m_map, nullptr);
    }
    RT_FieldMap* m_map = nullptr;
};

TEST_F(MessageDump, Values) {
    // The hex escape ends before z, which is not a hex digit. The literal is therefore 4
    // characters, one byte 01 and z, 6 bytes in all.
    const char* bytes = "12.5\x01z";
    EXPECT_EQ(dump(RT_Field()), "Val = {#NF#} Size=0");
    EXPECT_EQ(dump(RT_Field(bytes, 0)), "Val = {} Size = 0");
    EXPECT_EQ(dump(RT_Field(bytes, 4)), "Val = 12.5 Size=4");
    // Bytes go out unescaped.
    EXPECT_EQ(dump(RT_Field(bytes, 6)), "Val = 12.5\x01z Size=6");
}

TEST_F(MessageDump, FieldsWithoutAndWithADictionary) {
    const char* bytes = "12.5";
    EXPECT_EQ(dump(RT_FidField(22, RT_Field(bytes, 4))), "{NOMAP}[22] Val = 12.5 Size=4");
    EXPECT_EQ(dump(RT_FidField()), "{NOMAP}[0] Val = {#NF#} Size=0");
    install_map();
    EXPECT_EQ(dump(RT_FidField(22, RT_Field(bytes, 4))), "LAST[22] Val = 12.5 Size=4");
    EXPECT_EQ(dump(RT_FidField(9999, RT_Field(bytes, 0))), "????[9999] Val = {} Size = 0");
}

TEST_F(MessageDump, EmptyMessage) {
    // UPD and AGB stand for clear bits, so a message with flags 0 still shows both. The 11 bytes
    // are tag 4, flags 1, one fixed byte, key length 2, area length 2 and field count 1.
    EXPECT_EQ(dump(RT_Message()),
              "  T:0 K: E:0 Flags:UPD:AGB\n"
              "  NumFids = 0 Size = 11\n");
}

TEST_F(MessageDump, MessageWithFieldsAndTexts) {
    RT_Message m;
    m.set_tag(7);
    m.set_key("XYZ");
    m.set_response_flag(true).set_complete(true).set_aggregated(true).set_aggregatable(false);
    m.set_stale(true, "feed down").set_permissions("P1");
    m.append(22, "12.5");
    m.append(258, "");
    // 39 is 11 fixed bytes, 3 for the key, 2 + 9 for the stale reason, 2 + 2 for the permissions,
    // then 2 + 1 + 4 and 2 + 1 for the fields.
    const std::string fields = "  NumFids = 2 Size = 39\n";
    EXPECT_EQ(dump(m),
              "  T:7 K:XYZ E:0 Flags:RSP:CMP:STL:PER:AGD\n"
              "  stale reas-> feed down\n"
              "  permissions-> P1\n" +
                  fields +
                  "     {NOMAP}[22] Val = 12.5 Size=4\n"
                  "     {NOMAP}[258] Val = {} Size = 0\n");
    install_map();
    EXPECT_EQ(dump(m),
              "  T:7 K:XYZ E:0 Flags:RSP:CMP:STL:PER:AGD\n"
              "  stale reas-> feed down\n"
              "  permissions-> P1\n" +
                  fields +
                  "     LAST[22] Val = 12.5 Size=4\n"
                  "     SYM[258] Val = {} Size = 0\n");
}

TEST_F(MessageDump, ErrorMessage) {
    RT_Message m;
    m.set_key("BAD");
    m.set_error(QUV::RT_E_NOT_FOUND, "Symbol not found");
    // FIN appears without a call to set_close because set_error closes the message too. Size is 11
    // + 3 for the key + 2 for the code + 2 + 16 for the description = 34.
    EXPECT_EQ(dump(m),
              "  T:0 K:BAD E:-53 Flags:UPD:ERR:FIN:AGB\n"
              "  error desc-> Symbol not found\n"
              "  NumFids = 0 Size = 34\n");
}

TEST_F(MessageDump, DestroyedDefaultFallsBackToNoMap) {
    install_map();
    RT_Message m;
    m.append(22, "1");
    EXPECT_NE(dump(m).find("     LAST[22] Val = 1 Size=1\n"), std::string::npos);
    RT_FieldMap::destroy(m_map);
    // The map is already gone, so the pointer is cleared to keep TearDown from destroying it a
    // second time.
    m_map = nullptr;
    EXPECT_EQ(RT_FieldMap::get_default(), nullptr);
    EXPECT_NE(dump(m).find("     {NOMAP}[22] Val = 1 Size=1\n"), std::string::npos);
}

}  // namespace
