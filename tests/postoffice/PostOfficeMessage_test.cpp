// The bus datagram: layout, refusals, case rules, addressing. No sockets here.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "po_test_util.h"
#include "test_support.h"
#include "zelk/private/PostOfficeMessage.h"

using QUV::detail::postoffice::is_addressed_to;
using QUV::detail::postoffice::Message;
using QUV::detail::postoffice::split_address;
using po_test::count_of;
using po_test::hex_bytes;

namespace {

// Pins down the bus datagram in memory, from field texts to bytes and back, and the rules that
// decide whom a message is for. Messages are built with make, whose arguments follow the order on
// the wire: application before pid, destination before sender. Address text is the other way
// round, with the pid before the colon. The encoding cases compare with bytes written out by hand
// and not with what decode gives back, so a mistake shared by both directions would still show.
Message make(const std::string& dest_app, const std::string& dest_pid, const std::string& src_app,
             const std::string& src_pid, const std::string& subject, const std::string& body) {
    Message m;
    m.dest_app = dest_app;
    m.dest_pid = dest_pid;
    m.src_app = src_app;
    m.src_pid = src_pid;
    m.subject = subject;
    m.body = body;
    return m;
}

// Gives an empty string when encode refuses, so rc has to be checked as well. The length starts at
// -7: if encode reported success without setting it, the cast would give a huge size and the
// string constructor would throw, so the slip could not pass unnoticed.
std::string encode(const Message& m, int* rc) {
    char buf[Message::MAX_SIZE];
    int n = -7;
    *rc = m.encode(buf, sizeof buf, &n);
    return *rc == 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(PoMessageEncode, WritesSixLengthPrefixedTextsBigEndian) {
    struct Case {
        const char* name;
        Message msg;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"six empty texts", make("", "", "", "", "", ""), hex_bytes("00 00 00 00 00 00 00 00 00 00 00 00")},
        {"texts sent as given", make("other", "1234", "potest", "42", "Sub.X", "hi"),
         hex_bytes("00 05 6f 74 68 65 72  00 04 31 32 33 34  00 06 70 6f 74 65 73 74  00 02 34 32"
             "  00 05 53 75 62 2e 58  00 02 68 69")},
        {"line feeds and a 300-byte body", make("a", "*", "b", "1", "S", std::string(300, '\n')),
         hex_bytes("00 01 61 00 01 2a 00 01 62 00 01 31 00 01 53 01 2c") + std::string(300, '\n')},
    };
    for (const Case& c : cases) {
        int rc = -1;
        EXPECT_EQ(encode(c.msg, &rc), c.bytes) << c.name;
        EXPECT_EQ(rc, 0) << c.name;
    }
}

// Six two-byte lengths take 12 of the 5000 bytes and leave 4988 for text. The five short fields
// use 3 + 1 + 3 + 1 + 1 = 9 of those, so the body gets 4979.
TEST(PoMessageEncode, FiveThousandBytesIsTheLimit) {
    zelk_test::LogCapture log;
    // 4988 bytes of text make a datagram of exactly 5000 bytes.
    Message fits = make("app", "1", "src", "2", "S", std::string(4988 - 9, 'b'));
    int rc = -1;
    std::string d = encode(fits, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(d.size(), 5000u);
    // The body's length stands after 10 bytes of lengths and 9 of text, at offset 19, which is
    // 5000 - 4981. There 13 73 reads as 19 * 256 + 115 = 4979.
    EXPECT_EQ(d.substr(d.size() - 4981, 2), hex_bytes("13 73"));  // a body of 4979

    Message over = fits;
    over.body += "b";
    // Also used for the last check, where encode is told it has only 12 bytes: one letter needs 12
    // + 1 = 13, so the size passed in must count and not MAX_SIZE.
    char buf[Message::MAX_SIZE];
    int written = 1234;
    EXPECT_EQ(over.encode(buf, sizeof buf, &written), -1);
    EXPECT_EQ(written, 1234) << "left alone on refusal";
    std::string text = log.text();
    EXPECT_NE(text.find("Unable to write message of size:5001m: app:1|src:2[S] bbb"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR["), std::string::npos);

    // A caller's smaller buffer is respected as well.
    EXPECT_EQ(make("a", "", "", "", "", "").encode(buf, 12, &written), -1);
}

TEST(PoMessageDecode, ReadsFieldsAndAppliesTheCaseRules) {
    const std::string d = hex_bytes("00 05 4d 79 41 70 70  00 04 31 32 33 34  00 03 53 72 63  00 02 34 32"
                              "  00 0c 6c 6f 67 67 65 72 2e 70 72 69 6e 74  00 03 41 62 63");
    Message m;
    ASSERT_EQ(m.decode(d.data(), static_cast<int>(d.size())), 0);
    EXPECT_EQ(m.dest_app, "myapp");
    EXPECT_EQ(m.dest_pid, "1234");
    EXPECT_EQ(m.src_app, "Src") << "only the destination application is lower-cased";
    EXPECT_EQ(m.src_pid, "42");
    EXPECT_EQ(m.subject, "LOGGER.PRINT");
    EXPECT_EQ(m.body, "Abc") << "the body is left as it came";

    // Texts may hold any byte, NUL included.
    std::string nul = hex_bytes("00 01 00 00 00 00 00 00 00 00 00 00 02 00 ff");
    // The size is passed along because NUL bytes do not end a datagram: this one has 3 + 4 * 2 + 4
    // = 15 bytes.
    ASSERT_EQ(m.decode(nul.data(), static_cast<int>(nul.size())), 0);
    EXPECT_EQ(m.dest_app, std::string(1, '\0'));
    EXPECT_EQ(m.body, std::string("\0\xff", 2));
}

TEST(PoMessageDecode, RefusesEveryDatagramOfTheWrongShape) {
    std::string fits5000 = hex_bytes("00 00 00 00 00 00 00 00 00 00 13 7c") + std::string(4988, 'b');
    struct Case {
        const char* name;
        std::string bytes;
    };
    // A valid datagram has at least the 12 bytes of its lengths, and its sixth text ends exactly
    // where the datagram ends, so a missing byte and a surplus one are both refused.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"one byte", hex_bytes("00")},
        {"eleven bytes", hex_bytes("00 00 00 00 00 00 00 00 00 00 00")},
        {"ends after the fifth field", hex_bytes("00 00 00 00 00 00 00 00 00 01 53")},
        {"one byte after the body", hex_bytes("00 00 00 00 00 00 00 00 00 00 00 00 00")},
        {"length past the end", hex_bytes("00 05 61 62")},
        {"body length past the end by one", hex_bytes("00 00 00 00 00 00 00 00 00 00 00 03 61 62")},
        {"length of 65535", hex_bytes("ff ff 00 00 00 00 00 00 00 00 00 00")},
        {"over 5000 bytes even with the fields ending at 5000", fits5000 + "x"},
    };
    zelk_test::LogCapture log;
    for (const Case& c : cases) {
        Message m;
        EXPECT_EQ(m.decode(c.bytes.data(), static_cast<int>(c.bytes.size())), -1) << c.name;
    }
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "PostOfffice: decode msg: \n"), cases.size()) << text;
    EXPECT_NE(text.find("0000    00 05 61 62 "), std::string::npos) << text;

    Message ok;
    EXPECT_EQ(ok.decode(fits5000.data(), 5000), 0) << "exactly 5000 bytes are accepted";
    EXPECT_EQ(ok.body.size(), 4988u);
}

TEST(PoMessageText, LogFormShowsAddressesSubjectAndBody) {
    std::ostringstream os;
    os << make("dapp", "12", "sapp", "34", "SUBJ", "the body");
    EXPECT_EQ(os.str(), "m: dapp:12|sapp:34[SUBJ] the body");
}

// A pid that begins with '*' leaves the decision to the application, which must begin with '*' too
// or equal the whole name. Any other pid is read like a C number, with a leading blank, a sign, a
// base prefix and trailing text allowed, and the application is then ignored: 0x4d2 is 1024 + 208
// + 2 = 1234, and octal 02322 is 1024 + 192 + 16 + 2 = 1234.
TEST(PoMessageAddress, PidWildcardsApplicationNamesAndNumberForms) {
    struct Case {
        const char* dest_pid;
        const char* dest_app;  // as the receiver sees it: lower-cased
        bool for_us;
    };
    // This process: pid 1234, named "myapp".
    const std::vector<Case> cases = {
        {"*", "*", true},         {"*", "*anything", true}, {"*", "myapp", true},      {"*", "other", false},
        {"*", "", false},         {"*", "myapp2", false},   {"*x", "myapp", true},     {"1234", "*", true},
        {"1234", "otherapp", true}, {"0x4d2", "x", true},   {"0X4D2", "x", true},      {"1234abc", "x", true},
        {" 1234", "x", true},     {"02322", "x", true},     {"+1234", "x", true},      {"1235", "myapp", false},
        {"", "myapp", false},     {"-1234", "x", false},    {"12345", "myapp", false}, {"abc", "*", false},
    };
    for (const Case& c : cases) {
        Message m = make(c.dest_app, c.dest_pid, "s", "1", "S", "");
        EXPECT_EQ(is_addressed_to(m, 1234, "myapp"), c.for_us) << c.dest_pid << ":" << c.dest_app;
    }
}

TEST(PoMessageAddress, AddressTextSplitsAtTheFirstColon) {
    struct Case {
        const char* text;
        bool ok;
        const char* pid;
        const char* app;
    };
    const std::vector<Case> cases = {
        {"1234:my:app", true, "1234", "my:app"}, {"*:*", true, "*", "*"}, {":x", true, "", "x"},
        {"5:", true, "5", ""},                   {"abc", false, "", ""},  {"", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string pid = "unset", app = "unset";
        EXPECT_EQ(split_address(c.text, &pid, &app), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(pid, c.pid) << c.text;
            EXPECT_EQ(app, c.app) << c.text;
        }
    }
}
