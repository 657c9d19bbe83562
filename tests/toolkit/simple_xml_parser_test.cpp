// The line-based XML reader: tags, attributes, texts and the end of the input.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "zelk/SimpleXMLParser.h"

using QUV::SimpleXMLElement;
using QUV::SimpleXMLParser;

namespace {

// A vector of pairs keeps source order and repeated names, so that <a n=1 n=2> can be expected to
// give both entries. A map would merge them.
typedef std::vector<std::pair<std::string, std::string> > Attrs;

// A comparable and printable copy of what the parser returned, so that a whole document can be
// checked with one vector comparison.
struct Elem {
    std::string name;
    Attrs attrs;
    std::string text;
    bool operator==(const Elem& o) const { return name == o.name && attrs == o.attrs && text == o.text; }
};

// gtest finds this operator by argument lookup and uses it when a comparison fails. An element <a
// x=1> with text t prints as {a [x=1;] 't'}.
std::ostream& operator<<(std::ostream& os, const Elem& e) {
    os << "{" << e.name << " [";
    for (const auto& a : e.attrs) os << a.first << "=" << a.second << ";";
    return os << "] '" << e.text << "'}";
}

// Drains the parser into copies. One element object is reused for every call, so a name, attribute
// or text that the parser failed to reset would show up in the next entry.
std::vector<Elem> read_all(SimpleXMLParser& p) {
    std::vector<Elem> out;
    SimpleXMLElement e;
    while (p.get_next_element(e)) out.push_back({e.name, e.attributes, e.text});
    // The end is final.
    EXPECT_FALSE(p.get_next_element(e));
    // A call that returns false must also leave the element empty, not holding the last tag that
    // was read.
    EXPECT_TRUE(e.name.empty() && e.text.empty() && e.attributes.empty());
    return out;
}

// Passes pointer and length rather than a C string, because one case has a NUL in the middle of
// its input. The parser is local: the returned elements are copies and outlive it.
std::vector<Elem> parse(const std::string& input) {
    SimpleXMLParser p;
    EXPECT_EQ(p.open_c_str(input.data(), input.size()), 0);
    return read_all(p);
}

// Pins down the reader's loose grammar, which differs from real XML. For <a x="1>2">t the first
// '>' ends the tag although it stands inside quotes, so x becomes 1 and the text becomes 2">t.
TEST(SimpleXMLParser, Documents) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<Elem> expected;
    };
    // The three bytes of <a> plus 251 letters make a line of exactly 254. The 300-byte string
    // makes lines that are clearly longer.
    const std::string l254(254 - 3, 'x'), l300(300, 'y');
    // A slash before '>' stays in the name when the tag has no attributes (e/), but is dropped
    // after a quoted value (f). In the NUL case the explicit length 12 takes the literal past its
    // NUL; <b> shares that line and is lost, while <c> on the next line is read.
    const Case cases[] = {
        {"quotes and end tag",
         "<a x=\"1\" y='2'>hello</a>\n",
         {{"a", {{"x", "1"}, {"y", "2"}}, "hello"}, {"/a", {}, ""}}},
        {"declaration",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>",
         {{"?xml", {{"version", "1.0"}, {"encoding", "UTF-8"}}, ""}, {"r/", {}, ""}}},
        {"empty element", "<e/><f k=\"v\"/>", {{"e/", {}, ""}, {"f", {{"k", "v"}}, ""}}},
        {"> inside a quoted value", "<a x=\"1>2\">t", {{"a", {{"x", "1"}}, "2\">t"}}},
        {"text over lines", "<a>one\ntwo\n\n# not text\nthree\n<b>", {{"a", {}, "onetwothree"}, {"b", {}, ""}}},
        {"tag over lines", "<a x=ab\ncd y=\"1\">\n", {{"a", {{"x", "abcd"}, {"y", "1"}}, ""}}},
        {"entity kept", "<a v=\"&amp;\">&lt;x&gt;", {{"a", {{"v", "&amp;"}}, "&lt;x&gt;"}}},
        {"no final newline", "<a>\nlast", {{"a", {}, "last"}}},
        {"value after = is empty", "<a x= \n>", {{"a", {{"x", ""}}, ""}}},
        {"empty value ends the scan", "<a x=  >t", {{"a", {{"x", ""}}, "t"}}},
        {"duplicate names", "<a n=1 n=2>", {{"a", {{"n", "1"}, {"n", "2"}}, ""}}},
        {"empty tag", "<>text<b>", {{"", {}, "text"}, {"b", {}, ""}}},
        {"text before first tag", "junk <a>", {{"a", {}, ""}}},
        {"open tag at end dropped", "<a>t<b x=1", {{"a", {}, "t"}}},
        {"attribute without =", "<a lone k=v>", {{"a", {{"lone k", "v"}}, ""}}},
        {"name with blanks", "<a odd name = 'v'>", {{"a", {{"odd name", "v"}}, ""}}},
        {"unclosed quote", "<a x=\"abc>", {{"a", {{"x", "abc"}}, ""}}},
        {"hash counts only first", "<a>x # y\n", {{"a", {}, "x # y"}}},
        {"comment line inside a tag", "<a x=1\n#c\n y=2>", {{"a", {{"x", "1"}, {"y", "2"}}, ""}}},
        {"NUL ends a line", std::string("<a>t\0<b>\n<c>", 12), {{"a", {}, "t"}, {"c", {}, ""}}},
        {"carriage return kept in text", "<a>t\r\n<b>", {{"a", {}, "t\r"}, {"b", {}, ""}}},
        {"line of 254", "<a>" + l254 + "\n<b>", {{"a", {}, l254}, {"b", {}, ""}}},
        {"long lines are read whole",
         "<a v=\"" + l300 + "\">" + l300 + "\n<b>",
         {{"a", {{"v", l300}}, l300}, {"b", {}, ""}}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.input), c.expected);
    }
}

TEST(SimpleXMLParser, Sources) {
    SimpleXMLParser never;
    SimpleXMLElement e;
    // A parser that was never opened behaves like one at the end of its input.
    EXPECT_FALSE(never.get_next_element(e));

    zelk_test::TempDir dir;
    const std::string path = dir.file("a.xml");
    zelk_test::write_file(path, "<Field name=\"BID\" id=\"22\"/>\n");
    SimpleXMLParser p;
    ASSERT_EQ(p.open(path.c_str()), 0);
    EXPECT_EQ(read_all(p), (std::vector<Elem>{{"Field", {{"name", "BID"}, {"id", "22"}}, ""}}));
    // A new source starts afresh.
    ASSERT_EQ(p.open_string("<x>1<y>2"), 0);
    EXPECT_EQ(read_all(p), (std::vector<Elem>{{"x", {}, "1"}, {"y", {}, "2"}}));
    // A failed open drops the previous input, also one left in mid-line.
    ASSERT_EQ(p.open_string("<x>1<y>2<z>3"), 0);
    // Takes just the first of three elements, so that unread text of the same line is still
    // pending when the next open fails.
    ASSERT_TRUE(p.get_next_element(e));
    EXPECT_EQ(p.open(dir.file("missing.xml").c_str()), -1);
    EXPECT_FALSE(p.get_next_element(e));
    // A null pointer with length 0 is accepted as an empty document, not reported as an error.
    EXPECT_EQ(p.open_c_str(nullptr, 0), 0);
    EXPECT_FALSE(p.get_next_element(e));
}

TEST(SimpleXMLParser, ElementHelpers) {
    SimpleXMLElement e;
    e.name = "a";
    // Attributes can be loaded without a parser. Double-quoted, single-quoted and bare values are
    // mixed here, and x is given twice.
    e.load_attributes(" x=\"1\" y='two' x=3");
    ASSERT_NE(e.find_attribute("x"), nullptr);
    // With a repeated name the lookup returns the first value, 1 and not 3. Names are matched
    // case-sensitively, hence the null for X below.
    EXPECT_EQ(*e.find_attribute("x"), "1");
    EXPECT_EQ(*e.find_attribute("y"), "two");
    EXPECT_EQ(e.find_attribute("X"), nullptr);
    e.text = "body";
    std::ostringstream os;
    os << e;
    // Output uses double quotes whatever the input had, keeps both x entries in order, and puts
    // the text on a line of its own.
    EXPECT_EQ(os.str(), "<a x=\"1\" y=\"two\" x=\"3\">\nbody");
    e.clear();
    EXPECT_TRUE(e.name.empty() && e.text.empty() && e.attributes.empty());
}

}  // namespace
