// Configuration syntax, writer, dump, merge, named sources and expansion.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "zelk/ConfigFile.h"

using QUV::ConfigFile;
using zelk_test::LogCapture;
using zelk_test::TempDir;

namespace {

// A vector of pairs, not a map, so that comparing two of them also compares the order of the
// names.
typedef std::vector<std::pair<std::string, std::vector<std::string>>> Params;

// Names in first-definition order with their values.
Params contents(const ConfigFile& cfg) {
    Params out;
    for (ConfigFile::key_iterator it = cfg.keys_begin(); it != cfg.keys_end(); ++it) {
        // The order comes from the key iterator and the values from params. Since at throws for a
        // missing name, a key listed without an entry in params cannot pass unnoticed.
        out.emplace_back(*it, cfg.params.at(*it));
    }
    return out;
}

// Reads from a stream, which is why the expected log texts say "stream" where a path would stand.
// Without expand the references stay in the values as written.
ConfigFile parse(const std::string& text, bool expand = false) {
    ConfigFile cfg;
    std::istringstream in(text);
    EXPECT_EQ(cfg.read(in, false, expand), 0);
    return cfg;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa". An empty text would be found at each position, so callers must not use it to
    // mean none.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// What a read did in a child process, which is bounded in time and, outside the sanitizers, in
// memory: a reader without limits fails the test there instead of taking the machine.
struct Outcome {
    bool finished = false;  // the child ended on its own within the bound
    // Stands until the child's output has been parsed, and differs from each code the tests
    // expect.
    int rc = -1000;
    bool kept = false;      // the configuration is as it was before the read
    std::string log;        // what the logger wrote
};

// The child has its own memory, so its findings come back as text: the return code and the kept
// flag on standard output, the log on standard error. The callback runs in the child, and changes
// it makes to captured variables do not reach the test.
Outcome read_in_child(const std::function<int(ConfigFile&)>& read) {
    zelk_test::ChildResult r = zelk_test::run_in_child(
        [&] {
            // One GiB, set before the configuration is built so that the whole read runs under it.
            zelk_test::cap_address_space(size_t(1) << 30);
            ConfigFile cfg;
            // One known parameter to lose. The flag printed below is 1 only if this is still the
            // entire contents after the read.
            cfg.set("kept", "1");
            const int rc = read(cfg);
            printf("%d %d\n", rc, contents(cfg) == Params{{"kept", {"1"}}} ? 1 : 0);
            return 0;
        },
        60000);
    Outcome o;
    int kept = 0;
    // A crash, a time-out or output without both numbers leaves finished false. Tests assert it
    // first, because rc and kept mean nothing otherwise.
    o.finished = r.exited && r.exit_code == 0 && sscanf(r.out.c_str(), "%d %d", &o.rc, &kept) == 2;
    o.kept = kept == 1;
    o.log = r.err;
    return o;
}

// V00 holds "x" and every further level two references to the one before: level i expands to
// 2^i bytes from a file of a few hundred.
std::string doubling(int levels) {
    char line[64];
    std::string text = "V00 = \"x\"\n";
    for (int i = 1; i <= levels; ++i) {
        // Each doubled percent sign in the format prints one. Level 1 comes out as V01 =
        // "%V00%%V00%", where the two signs in the middle close one reference and open the next.
        // The longest line is 19 bytes, well within the buffer.
        snprintf(line, sizeof line, "V%02d = \"%%V%02d%%%%V%02d%%\"\n", i, i - 1, i - 1);
        text += line;
    }
    return text;
}

}  // namespace

TEST(ConfigFileSyntax, ValuesNamesAndWarnings) {
    struct Case {
        const char* text;
        Params want;
        // The order counts as well: each text is searched for after the end of the one before.
        std::vector<std::string> warnings;  // whole warning texts, in order
    };
    // The prefix most of the warnings share. Texts that begin differently are spelled out whole in
    // the table.
    const std::string P = "ConfigFile:stream line: ";
    const std::vector<Case> cases = {
        {"host = \"a\", \"b\"\n\"c\"\n", {{"host", {"a", "b", "c"}}}, {}},
        {"host = a\nport = \"1\"", {{"host", {""}}, {"port", {"1"}}}, {P + "2 Empty parameter name:host"}},
        {"host = a", {{"host", {""}}}, {P + "1 Empty parameter name:host"}},
        {"\"x\"\nhost = \"a\"", {{"host", {"a"}}}, {"ConfigFile:streamline: 1 expected an '='"}},
        {"   \nhost = \"a\"", {{"host", {"a"}}}, {"ConfigFile:streamline: 1 expected an '='"}},
        {"\r\nhost = \"a\"", {{"host", {"a"}}}, {"ConfigFile:streamline: 1 expected an '='"}},
        {"host = \"a\"\n   \n\r\n\n\"b\"", {{"host", {"a", "b"}}}, {}},
        {"#a = b = c\n", {}, {P + "1 Only one '=' permitted per line"}},
        {" #a = \"1\" = \"2\"\n", {{"#a", {"1", "2"}}}, {P + "1 Only one '=' permitted per line"}},
        {"a = \"1\" // \"2\"\n", {{"a", {"1"}}}, {}},
        {"url = \"http://x/y=z\" // c\n", {{"url", {"http://x/y=z"}}}, {}},
        {"a = \"1\" = \"2\"", {{"a", {"1", "2"}}}, {P + "1 Only one '=' permitted per line"}},
        {"a = \"1\"\nb = \"2\"\na = \"3\"\n", {{"a", {"3"}}, {"b", {"2"}}}, {P + "3 Duplicate paramater name a"}},
        {"a =\na = \"1\"", {{"a", {"1"}}}, {P + "2 Empty parameter name:a", P + "2 Duplicate paramater name a"}},
        {"a = \"abc\n", {{"a", {"abc"}}}, {P + "1 multi-line string literals not allowed value: \"abc"}},
        {"a = \"x\" \"ab\r\n", {{"a", {"x", "ab\r"}}}, {P + "1 multi-line string literals not allowed value: \"ab\r"}},
        {"   = \"v\"", {{"", {"v"}}}, {}},
        {" \"q\" = \"\" , junk \"\"", {{"\"q\"", {"", ""}}}, {}},
        {"a = \"1\"\n// b = \"2\"\n# c = \"3\"\n\"4\"", {{"a", {"1", "4"}}}, {}},
        {"a = \"1\"\r\n", {{"a", {"1"}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Has to exist before the parse, or the warnings would not be captured.
        LogCapture cap;
        ConfigFile cfg = parse(c.text);
        EXPECT_EQ(contents(cfg), c.want);
        std::string log = cap.text();
        size_t pos = 0;
        for (const std::string& w : c.warnings) {
            // The newline added to the text makes the warning end there, so a longer message with
            // the same beginning does not match.
            size_t hit = log.find(w + "\n", pos);
            EXPECT_NE(hit, std::string::npos) << w << "\nlog:\n" << log;
            if (hit != std::string::npos) pos = hit + w.size();
        }
        // The loop above finds the expected warnings; this count rules out additional ones.
        EXPECT_EQ(count(log, "WARN"), c.warnings.size()) << log;
    }
}

TEST(ConfigFileSyntax, AppendingReadMergesAndRedefinitionWins) {
    ConfigFile cfg = parse("a = \"1\"\nb = \"2\"\n");
    LogCapture cap;
    std::istringstream more("c = \"3\"\na = \"4\", \"5\"\n");
    EXPECT_EQ(cfg.read(more, true, false), 0);
    EXPECT_EQ(contents(cfg), (Params{{"a", {"4", "5"}}, {"b", {"2"}}, {"c", {"3"}}}));
    EXPECT_NE(cap.text().find("ConfigFile:stream line: 2 Duplicate paramater name a\n"), std::string::npos);

    std::istringstream replace("z = \"9\"\n");
    // Without the merge flag the earlier parameters are dropped, even those the new source does
    // not mention.
    EXPECT_EQ(cfg.read(replace, false, false), 0);
    EXPECT_EQ(contents(cfg), (Params{{"z", {"9"}}}));
}

TEST(ConfigFileWriter, DuplicateKeepsFirstPlaceAndWritesLastValues) {
    TempDir dir;
    LogCapture cap;
    ConfigFile cfg = parse("a = \"1\"\nb = \"2\"\na = \"3\"\n");
    EXPECT_NE(cap.text().find("Duplicate paramater name a\n"), std::string::npos);
    // The second argument chooses between replacing the file and adding to it; false replaces.
    ASSERT_EQ(cfg.write(dir.file("out.cfg"), false), 0);
    EXPECT_EQ(zelk_test::read_file(dir.file("out.cfg")), "a = \"3\"\nb = \"2\"\n");
}

TEST(ConfigFileWriter, WritesEveryValueAppendsAndReadsBack) {
    TempDir dir;
    ConfigFile cfg;
    // The last value is deliberately empty. It has to be written as a pair of quotes, or the
    // parameter would read back with two values instead of three.
    cfg.set_all("servers", {"h1:1", "http://h2/p", ""});
    cfg.set("n", 42);
    // An empty name is legal and survives the round trip: its line starts with the space before
    // the equals sign.
    cfg.set("", "empty name");
    cfg.set_all("none", {});
    const std::string path = dir.file("c.cfg");
    ASSERT_EQ(cfg.write(path, false), 0);
    EXPECT_EQ(zelk_test::read_file(path), "servers = \"h1:1\", \"http://h2/p\", \"\"\nn = \"42\"\n = \"empty name\"\nnone = \n");

    ConfigFile back;
    LogCapture cap;
    ASSERT_EQ(back.read(path, false, false), 0);
    cfg.set_all("none", {""});  // a parameter without values reads back with one empty value
    EXPECT_EQ(contents(back), contents(cfg));
    EXPECT_NE(cap.text().find("Empty parameter name:none\n"), std::string::npos);

    ConfigFile extra;
    extra.set("x", "y");
    // With true the text goes after what the file already holds. The expected last line is 8
    // characters long, newline included, which is the length cut off below.
    ASSERT_EQ(extra.write(path, true), 0);
    std::string text = zelk_test::read_file(path);
    EXPECT_EQ(text.substr(text.size() - 8), "x = \"y\"\n");
}

TEST(ConfigFileWriter, UnopenablePathReturnsTheErrorNumber) {
    TempDir dir;
    LogCapture cap;
    ConfigFile cfg;
    cfg.set("a", "1");
    const std::string path = dir.file("missing/dir/c.cfg");
    // The missing directories are not created. The errno value is both returned and written to the
    // log, where ENOENT appears as the number 2.
    EXPECT_EQ(cfg.write(path, false), ENOENT);
    EXPECT_NE(cap.text().find("Unable to open " + path + " err:2\n"), std::string::npos);
}

TEST(ConfigFileAccess, DumpGetSetAndClear) {
    ConfigFile cfg = parse("b = \"1\", \"2\"\na = \"x y\"\n");
    std::ostringstream os;
    os << cfg;
    // The dump is for reading by people: values stand without quotes and are joined by bare
    // commas, unlike the syntax that write produces.
    EXPECT_EQ(os.str(), "ConfigFile:\n  b = 1,2\n  a = x y\n");

    std::string s = "untouched";
    EXPECT_TRUE(cfg.get("a", &s));
    EXPECT_EQ(s, "x y");  // the whole value, not its first word
    // For an absent name this form returns false and does not touch the target, so s keeps the
    // text of the previous call.
    EXPECT_FALSE(cfg.get("nope", &s));
    EXPECT_EQ(s, "x y");
    // Reading a parameter with several values as one gives the first. A missing name without a
    // default gives an empty string.
    EXPECT_EQ(cfg.get<std::string>("b"), "1");
    EXPECT_EQ(cfg.get<std::string>("nope"), "");
    EXPECT_EQ(cfg.get("nope", std::string("dflt")), "dflt");
    EXPECT_EQ(cfg.get("nope", "lit"), "lit");

    const char* null_text = nullptr;
    // A null C string is stored as one empty value, and the name then exists.
    cfg.set("n", null_text);
    // Setting an existing name replaces its whole list, so both old values go, but the name stays
    // in first place. New names follow at the end.
    cfg.set("b", "only");
    cfg.set("u", 7u);
    EXPECT_EQ(contents(cfg), (Params{{"b", {"only"}}, {"a", {"x y"}}, {"n", {""}}, {"u", {"7"}}}));
    EXPECT_TRUE(cfg.exists("n"));
    EXPECT_FALSE(cfg.empty());
    cfg.clear();
    EXPECT_TRUE(cfg.empty());
    // The order of names is walked separately from the values, so clear has to empty both.
    EXPECT_EQ(cfg.keys_begin(), cfg.keys_end());
}

TEST(ConfigFileAccess, AppendWarnsPerSharedNameAndKeepsOrder) {
    ConfigFile cfg = parse("a = \"1\"\nb = \"2\"\n");
    ConfigFile other = parse("c = \"3\"\nb = \"20\", \"21\"\nd = \"%c%\"\n");
    LogCapture cap;
    // Expansion is off here, so d keeps its reference as written even though c is present. The
    // name b is reported once, not once per value, and the text has no source prefix because
    // nothing is being read.
    cfg.append(other, false);
    EXPECT_EQ(contents(cfg), (Params{{"a", {"1"}}, {"b", {"20", "21"}}, {"c", {"3"}}, {"d", {"%c%"}}}));
    EXPECT_EQ(count(cap.text(), "Duplicate paramater name "), 1u);
    EXPECT_NE(cap.text().find("Duplicate paramater name b\n"), std::string::npos);
    EXPECT_EQ(cap.text().find("ConfigFile:stream"), std::string::npos);

    // Source and target are the same object, and each name is shared with itself. An append that
    // emptied an entry before copying it would lose values here.
    cfg.append(cfg, true);  // merging into itself keeps everything, then expands
    EXPECT_EQ(contents(cfg), (Params{{"a", {"1"}}, {"b", {"20", "21"}}, {"c", {"3"}}, {"d", {"3"}}}));
}

TEST(ConfigFileExpansion, References) {
    // The value contains percent signs on purpose. It must be inserted as it stands: looking into
    // it again would report q as an unknown variable.
    ASSERT_EQ(setenv("ZELK_CFG_TEST_ENV", "p%q%", 1), 0);
    struct Case {
        const char* text;
        Params want;
        std::vector<std::string> errors;
    };
    // Text put in for a reference is not scanned again: b becomes "%y", and a takes that sign over
    // literally. In "%%%b%" the first two signs give one percent sign and the rest is a reference,
    // so the result is "%1". A reference to a list takes its first value. A reference that is
    // unknown or closes a cycle adds nothing, and the text around it stays, as in "<>".
    const std::vector<Case> cases = {
        {"a = \"%b%-x\"\nb = \"%%y\"", {{"a", {"%y-x"}}, {"b", {"%y"}}}, {}},
        {"a = \"abc%\", \"%b%\"\nb = \"1\"", {{"a", {"abc%", "1"}}, {"b", {"1"}}}, {"Unterminated variable in a"}},
        {"a = \"%%%b%\"\nb = \"1\"", {{"a", {"%1"}}, {"b", {"1"}}}, {}},
        {"a = \"x%nope%y\"", {{"a", {"xy"}}}, {"Unknown variable: nope"}},
        {"a = \"[%ZELK_CFG_TEST_ENV%]\"", {{"a", {"[p%q%]"}}}, {}},
        {"a = \"%b%%b%\"\nb = \"%c%\"\nc = \"1\"", {{"a", {"11"}}, {"b", {"1"}}, {"c", {"1"}}}, {}},
        {"a = \"<%a%>\"", {{"a", {"<>"}}}, {"Cycle detected. Visited a twice in call stack."}},
        {"a = \"%b%\"\nb = \"%a%\"", {{"a", {""}}, {"b", {""}}}, {"Cycle detected. Visited a twice in call stack."}},
        {"z = \"%b%,%c%\"\nb = \"1\", \"%c%\"\nc = \"3\"", {{"z", {"1,3"}}, {"b", {"1", "3"}}, {"c", {"3"}}}, {}},
        {"a = \"%x y%\"", {{"a", {""}}}, {"Unknown variable: x y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture cap;
        ConfigFile cfg = parse(c.text, true);
        EXPECT_EQ(contents(cfg), c.want);
        std::string log = cap.text();
        // Exactly once, also where two names refer to each other and the cycle could be met from
        // either side. The total below rules out further errors.
        for (const std::string& e : c.errors) EXPECT_EQ(count(log, e + "\n"), 1u) << log;
        EXPECT_EQ(count(log, "ERROR"), c.errors.size()) << log;
    }
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("ZELK_CFG_TEST_ENV");
}

TEST(ConfigFileExpansion, AppendingReadExpandsEarlierParameters) {
    ConfigFile cfg;
    cfg.set("early", "%late%!");
    std::istringstream in("late = \"L\"\n");
    // Expansion covers the merged configuration, not just the parameters from this source, so a
    // value set earlier can refer to a name that arrives later.
    ASSERT_EQ(cfg.read(in, true, true), 0);
    EXPECT_EQ(cfg.get<std::string>("early"), "L!");
    cfg.set("again", "%late%");  // set never expands
    EXPECT_EQ(cfg.get<std::string>("again"), "%late%");
}

TEST(ConfigFileExpansion, WithinAndPastItsLimits) {
    std::string fan_out = doubling(20);  // V20 is exactly 1 MiB, the most one value may hold
    // V00 to V20 add up to 2097151 bytes. F100 to F113 bring 14 MiB more, for 16777215 in all, one
    // byte below the limit, so F114 is the first that does not fit.
    for (int i = 0; i < 20; ++i) fan_out += "F" + std::to_string(100 + i) + " = \"%V20%\"\n";
    // Four values of 150,000 references and 150,000 escaped percent signs each: building a value
    // by splicing the rest of it at every one moves hundreds of gigabytes; one pass moves a few
    // megabytes.
    std::string refs, refs_expanded;
    for (size_t i = 0; i < 300000; ++i) {
        // Each piece is three bytes in the source and two once expanded, so a value shrinks from
        // 900,000 bytes to 600,000. That keeps each line and the whole source within their own
        // limits, and the case tests the expansion alone.
        refs += i % 2 ? "%x%" : "%%.";
        refs_expanded += i % 2 ? "ab" : "%.";
    }
    std::string many = "x = \"ab\"\n";
    for (int i = 1; i <= 4; ++i) many += "v" + std::to_string(i) + " = \"" + refs + "\"\n";
    struct Case {
        const char* name;
        std::string text;
        int rc;
        std::string key, value;  // on success
        std::string record;      // on failure, an ERROR record naming the key
    };
    // V21 would be twice the 1 MiB of V20, so the expansion stops there for 24 levels and for 64
    // alike, with the same record. That it does not depend on the number of levels shows that the
    // limit is applied while the value is built.
    const std::vector<Case> cases = {
        {"one value at the limit", doubling(20), 0, "V20", std::string(size_t(1) << 20, 'x'), ""},
        {"many references", many, 0, "v4", refs_expanded, ""},
        {"doubling past the limit", doubling(24), EFBIG, "", "", "Expanded value of V21 exceeds 1048576 bytes\n"},
        {"doubling towards 2^64 bytes", doubling(64), EFBIG, "", "", "Expanded value of V21 exceeds 1048576 bytes\n"},
        {"many values at the limit", fan_out, EFBIG, "", "", "Expanded values exceed 16777216 bytes in all at F114\n"},
    };
    TempDir dir;
    const std::string path = dir.file("expand.cfg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk_test::write_file(path, c.text);
        // Both modes have to leave the old configuration intact on failure, although a successful
        // read without append would discard it.
        for (bool append : {false, true}) {
            Outcome o = read_in_child([&](ConfigFile& cfg) {
                const int rc = cfg.read(path, append, true);
                // The value exists only in the child, so it is compared there. The code -2000
                // marks a read that succeeded with a wrong result and cannot be confused with a
                // real return code.
                return rc == 0 && cfg.get<std::string>(c.key) != c.value ? -2000 : rc;
            });
            ASSERT_TRUE(o.finished) << o.log.substr(0, 2000);
            EXPECT_EQ(o.rc, c.rc);
            if (c.rc != 0) {
                EXPECT_TRUE(o.kept);
                EXPECT_EQ(count(o.log, c.record), 1u) << o.log.substr(0, 2000);
            }
            // Both sides are truth values: a case without a record must log no error, and one with
            // a record must log at least one.
            EXPECT_EQ(c.record.empty(), o.log.find("ERROR") == std::string::npos) << o.log.substr(0, 2000);
        }
    }
}

// Each link of a chain of references is one level deeper in the expansion: a chain as long as a
// source can hold resolves like a short one.
TEST(ConfigFileExpansion, ChainsOfAnyLength) {
    // A line such as k000000 = "%k000001%" takes 22 bytes with its newline, so 4194304 / 22 gives
    // 190650 names. Six digits are enough to number them.
    const size_t kLongest = (size_t(4) << 20) / 22;  // names of a chain in the largest source
    struct Case {
        const char* name;
        std::string text;
        size_t names;
        int rc;
        std::string value;   // of every name, on success
        std::string record;  // the one ERROR record, empty for none
    };
    // In the cycle, the closing reference adds nothing and the read still succeeds, so each of the
    // 20,000 names ends up empty. In the last case 16 links of a million bytes fit below 16777216
    // and 17 do not, which is why the record names k000016, the seventeenth link.
    const std::vector<Case> cases = {
        {"three names", zelk_test::reference_chain(3), 3, 0, "end", ""},
        {"20,000 names", zelk_test::reference_chain(20000), 20000, 0, "end", ""},
        {"as many names as a source holds", zelk_test::reference_chain(kLongest), kLongest, 0, "end", ""},
        {"20,000 names closing on the first", zelk_test::reference_chain(20000, "%k000000%"), 20000, 0, "",
         "Cycle detected. Visited k000000 twice in call stack.\n"},
        // Every link holds a megabyte before it reaches the next: what the links hold while the
        // chain is followed counts against the limit of the whole expansion.
        {"a megabyte held at every link", "B = \"" + std::string(1000000, 'b') + "\"\n" + zelk_test::reference_chain(20000, "end", "%B%"),
         20000, EFBIG, "", "Expanded values exceed 16777216 bytes in all at k000016\n"},
    };
    TempDir dir;
    const std::string path = dir.file("chain.cfg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A larger text would be refused for its size before the chain was followed, and the case
        // would test the wrong limit.
        ASSERT_LE(c.text.size(), size_t(4) << 20);
        zelk_test::write_file(path, c.text);
        Outcome o = read_in_child([&](ConfigFile& cfg) {
            const int rc = cfg.read(path, false, true);
            if (rc != 0) return rc;
            // Checks each name of the chain, not just the first, so a link left unexpanded in the
            // middle is noticed. The format has to match the names in the generated text.
            for (size_t i = 0; i < c.names; ++i) {
                char name[32];
                snprintf(name, sizeof name, "k%06zu", i);
                if (cfg.get<std::string>(name) != c.value) return -2000;
            }
            return 0;
        });
        ASSERT_TRUE(o.finished) << o.log.substr(0, 2000);
        EXPECT_EQ(o.rc, c.rc);
        if (c.rc != 0) {
            EXPECT_TRUE(o.kept);
        }
        EXPECT_EQ(count(o.log, "ERROR"), c.record.empty() ? 0u : 1u) << o.log.substr(0, 2000);
        // A case without an error has an empty record, which cannot be counted in a meaningful
        // way.
        if (!c.record.empty()) {
            EXPECT_EQ(count(o.log, c.record), 1u) << o.log.substr(0, 2000);
        }
    }
}

// Each test gets a fresh directory with the same two files. In a.cfg x refers to y, which is
// defined after it, so the value of x also shows whether a read expanded.
class ConfigFileSources : public ::testing::Test {
protected:
    void SetUp() override {
        zelk_test::write_file(dir.file("a.cfg"), "x = \"%y%\"\ny = \"from a\"\n");
        zelk_test::write_file(dir.file("b.cfg"), "z = \"from b\"\n");
    }
    TempDir dir;
};

TEST_F(ConfigFileSources, FileAddressesReadTheSameFile) {
    const std::string a = dir.file("a.cfg");
    for (const std::string& uri : {a, "file:" + a, "file://" + a, "file://somehost" + a, a + "?q=1", a + "#frag"}) {
        SCOPED_TRACE(uri);
        ConfigFile cfg;
        ASSERT_EQ(cfg.read(uri, false, true), 0);
        EXPECT_EQ(contents(cfg), (Params{{"x", {"from a"}}, {"y", {"from a"}}}));
    }
}

TEST_F(ConfigFileSources, RelativePathIsReadFromTheWorkingDirectory) {
    zelk_test::WorkingDir cwd(dir.path());
    ConfigFile cfg;
    // The result is kept and judged after the working directory has been put back, since that
    // directory is shared by the whole process.
    int rc = cfg.read("b.cfg", false, false);
    EXPECT_TRUE(cwd.restore());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cfg.get<std::string>("z"), "from b");
}

TEST_F(ConfigFileSources, FailuresLeaveTheConfigurationAsItWas) {
    struct Case {
        std::string uri;
        int rc;
        std::string error;  // logged text, empty for none
    };
    // The plain 22 is EINVAL. A missing file and a directory come back as their errno values
    // without an ERROR record, as does the reg scheme, while an unknown scheme is logged together
    // with its address.
    const std::vector<Case> cases = {
        {dir.file("missing.cfg"), ENOENT, ""},
        {dir.path(), EISDIR, ""},
        {"reg:HKEY/x", 22, ""},
        {"ftp://h/x", 22, "Config file does not know how to handle this protcol: ftp uri:ftp://h/x\n"},
        {"my:file/x", 22, "Config file does not know how to handle this protcol: my uri:my:file/x\n"},
        {"gopher://user:secret@h/x", 22, "Config file does not know how to handle this protcol: gopher uri:gopher://h/x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        for (bool append : {false, true}) {
            ConfigFile cfg;
            ASSERT_EQ(cfg.read(dir.file("b.cfg"), false, false), 0);
            // Starts after the good read, so the captured log belongs to the failing one.
            LogCapture cap;
            EXPECT_EQ(cfg.read(c.uri, append, true), c.rc);
            // The append flag must not matter here: even a replacing read may give up the old
            // contents only once the new source has been read.
            EXPECT_EQ(contents(cfg), (Params{{"z", {"from b"}}}));
            std::string log = cap.text();
            if (c.error.empty())
                EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
            else
                EXPECT_NE(log.find(c.error), std::string::npos) << log;
            EXPECT_EQ(log.find("secret"), std::string::npos) << log;
        }
    }
}

TEST_F(ConfigFileSources, AppendingFileReadMergesAndExpandsAll) {
    ConfigFile cfg;
    ASSERT_EQ(cfg.read(dir.file("b.cfg"), false, false), 0);
    // One reference goes to a name already present and the other to a name that comes with the
    // next file, so both resolve only if the expansion runs after the merge.
    cfg.set("w", "%z%/%y%");
    ASSERT_EQ(cfg.read(dir.file("a.cfg"), true, true), 0);
    EXPECT_EQ(contents(cfg),
              (Params{{"z", {"from b"}}, {"w", {"from b/from a"}}, {"x", {"from a"}}, {"y", {"from a"}}}));
}

TEST_F(ConfigFileSources, EndlessSpecialAndOversizedSourcesAreRefused) {
    const std::string fifo = dir.file("fifo.cfg");
    // Opening a pipe for reading normally waits for a writer, and there is none here. A read that
    // blocked on it would run into the time bound of the child.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Five MiB of well-formed lines, and one line of two MiB.
    std::string big;
    while (big.size() < (size_t(5) << 20)) big += "name = \"" + std::string(1000, 'v') + "\"\n";
    zelk_test::write_file(dir.file("big.cfg"), big);
    zelk_test::write_file(dir.file("long.cfg"), "a = \"1\"\nlong = \"" + std::string(size_t(2) << 20, 'v') + "\"\n");
    struct Case {
        std::string uri;  // empty: the stream form over /dev/zero
        int rc;
        std::string record;
    };
    // Given as a path, /dev/zero is refused for what it is. Given as an open stream there is no
    // path to examine, and since zeros never contain a newline, the limit on a line is what ends
    // the read.
    const std::vector<Case> cases = {
        {"/dev/zero", EINVAL, "ConfigFile:/dev/zero is not a regular file\n"},
        {"file:/dev/zero", EINVAL, "ConfigFile:/dev/zero is not a regular file\n"},
        {fifo, EINVAL, "ConfigFile:" + fifo + " is not a regular file\n"},
        {dir.file("big.cfg"), EFBIG, "ConfigFile:" + dir.file("big.cfg") + " is larger than 4194304 bytes\n"},
        {dir.file("long.cfg"), EFBIG, "ConfigFile:" + dir.file("long.cfg") + " line: 2 is longer than 1048576 bytes\n"},
        {"", EFBIG, "ConfigFile:stream line: 1 is longer than 1048576 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        for (bool append : {false, true}) {
            Outcome o = read_in_child([&](ConfigFile& cfg) {
                // The two forms of read share the merge and expand flags; the stream form is
                // picked by the empty address.
                if (!c.uri.empty()) return cfg.read(c.uri, append, true);
                std::ifstream zeros("/dev/zero");
                return cfg.read(zeros, append, true);
            });
            ASSERT_TRUE(o.finished) << "not done within the bound";
            EXPECT_EQ(o.rc, c.rc);
            // As in the tests above, a refused source leaves the configuration whole, here with
            // the first part of the input possibly read already.
            EXPECT_TRUE(o.kept);
            EXPECT_EQ(count(o.log, c.record), 1u) << o.log.substr(0, 2000);
        }
    }
}
