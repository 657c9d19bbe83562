// quvrt-watch against the data server on loopback, and the demo script run short.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dataserver_peer.h"

using namespace ds_test;

namespace {

// Not a real secret: it only has to be recognisable if it leaked into some output.
const char kPassword[] = "watch-test-pw-7Qz";

// A program running in the background with its output in files; killed by its pid when the test
// leaves it running.
class Program {
public:
    explicit Program(const std::vector<std::string>& args) {
        m_out = m_dir.file("out");
        m_err = m_dir.file("err");
        m_pid = zelk_test::spawn_to_files(args, m_out, m_err);
        if (m_pid < 0) throw std::runtime_error("fork");
    }
    ~Program() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    // The exit status, or -1 when the program did not end by itself within the bound (it is
    // then killed) or ended by a signal.
    int wait(int bound_ms = kBoundMs) {
        int status = 0;
        const bool ended = zelk_test::wait_child(m_pid, bound_ms, &status);
        m_pid = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void signal(int sig) {
        if (m_pid > 0) kill(m_pid, sig);
    }

    // Waits until standard output holds `text`.
    bool wait_output(const std::string& text) {
        return zelk_test::wait_until([&] { return out().find(text) != std::string::npos; });
    }

    std::string out() const { return zelk_test::read_file(m_out); }
    std::string err() const { return zelk_test::read_file(m_err); }

private:
    zelk_test::TempDir m_dir;
    std::string m_out, m_err;
    pid_t m_pid = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> watch_args(int port, std::vector<std::string> rest, const std::string& password = kPassword,
                                    const char* program = QUVRT_WATCH_PATH) {
    std::vector<std::string> args = {program, "--connect",
                                     "demo:" + password + "@127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

std::vector<std::string> server_args(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--user", std::string("demo:") + kPassword, "--verbose"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// A data line: the key, two blanks, an optional mark, then NAME=value pairs named by the
// dictionary (never a bare field number).
const std::regex kDataLine(R"(^(\S+)  (\[[^\]]*\] ?)?([A-Z][A-Z_0-9]*=\S+( [A-Z][A-Z_0-9]*=\S+)*)?$)");

std::map<std::string, std::string> pairs_of(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream in(line.substr(line.find("  ") + 2));
    std::string tok;
    while (in >> tok) {
        const size_t eq = tok.find('=');
        if (eq != std::string::npos) out[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    return out;
}

TEST(Watch, PrintsImagesThenUpdatesOfABulkRequestAndLeavesCleanly) {
    ServerProcess server(server_args({"--rate", "20"}));
    Program watch(watch_args(server.port(), {"--count", "12", "SYM1", "SYM2", "SYM3"}));
    ASSERT_EQ(watch.wait(), 0) << watch.err();
    const std::vector<std::string> lines = lines_of(watch.out());
    ASSERT_GE(lines.size(), 2u) << watch.out();
    EXPECT_EQ(lines.front(), "# connected to 127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(lines.back(), "# disconnected");

    const char* const image_fields[] = {"SEQUENCE", "EXCHANGE", "SYMBOL", "BID_1", "BID_TIME_1", "BID_VOL_1",
                                        "ASK_1", "ASK_TIME_1", "ASK_VOL_1", "LAST_1", "LAST_TIME_1", "LAST_VOL_1",
                                        "CLOSE_1", "CUM_VOL", "OPEN_1", "HIGH_1", "LOW_1"};
    std::map<std::string, int> per_key;
    int data = 0;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kDataLine)) << "line " << i << ": " << lines[i];
        ++data;
        const std::string key = m[1];
        const std::map<std::string, std::string> f = pairs_of(lines[i]);
        if (per_key[key]++ == 0) {
            // The first line of a key is its whole image.
            for (const char* name : image_fields) EXPECT_TRUE(f.count(name)) << name << " missing: " << lines[i];
            EXPECT_EQ(f.at("SYMBOL"), key);
            EXPECT_EQ(f.at("EXCHANGE"), "XSYN");
            EXPECT_TRUE(std::regex_match(f.at("BID_1"), std::regex(R"(\d+\.\d\d)"))) << lines[i];
        } else {
            // Updates carry only what changed, and never the symbol.
            EXPECT_TRUE(f.count("SEQUENCE")) << lines[i];
            EXPECT_FALSE(f.count("SYMBOL")) << lines[i];
            EXPECT_LT(f.size(), 10u) << lines[i];
        }
    }
    EXPECT_EQ(data, 12);
    EXPECT_EQ(per_key.size(), 3u);
    // The three keys went out together, and their streams were cancelled before the logout.
    EXPECT_TRUE(server.log_has("K:SYM1,SYM2,SYM3"));
    for (int t = 1; t <= 3; ++t) EXPECT_TRUE(server.log_has("client 1: CXL(" + std::to_string(t) + ")")) << t;
    EXPECT_TRUE(server.log_has("client 1 closed the connection"));
    EXPECT_EQ(watch.out().find(kPassword), std::string::npos);
    EXPECT_EQ(watch.err().find(kPassword), std::string::npos);
}

TEST(Watch, SnapshotsEndByThemselvesAndRefusalsAreMarked) {
    ServerProcess server(server_args({"--rate", "0"}));
    Program watch(watch_args(server.port(), {"--snapshot", "SYM4", "NOPE"}));
    ASSERT_EQ(watch.wait(), 0) << watch.err();
    const std::string out = watch.out();
    EXPECT_NE(out.find("\nSYM4  SEQUENCE=0 EXCHANGE=XSYN SYMBOL=SYM4 BID_1="), std::string::npos) << out;
    EXPECT_NE(out.find("\nNOPE  [error -53: Unknown key]\n"), std::string::npos) << out;
    EXPECT_EQ(server.command("clients"), "OK") << "the watcher logged out";
}

// The C++ watcher, and the C example that does the same through the C interface.
TEST(Watch, MarksStaleRecordsReportsConnectionEventsAndStopsOnInterrupt) {
    for (const char* program : {QUVRT_WATCH_PATH, C_WATCH_PATH}) {
        SCOPED_TRACE(program);
        ServerProcess server(server_args({"--rate", "0"}));
        Program watch(watch_args(server.port(), {"SYM5"}, kPassword, program));
        ASSERT_TRUE(watch.wait_output("SYM5  SEQUENCE=")) << watch.out() << watch.err();

        EXPECT_EQ(server.command("stale QUV1 SYM5 feed halted"), "OK 1");
        EXPECT_TRUE(watch.wait_output("\nSYM5  [stale: feed halted]\n")) << watch.out();
        EXPECT_EQ(server.command("unstale QUV1 SYM5"), "OK 1");
        EXPECT_EQ(server.command("service-disable last QUV1"), "OK");
        EXPECT_TRUE(watch.wait_output("\n# SERVICE_DISABLE services=QUV1\n")) << watch.out();
        EXPECT_EQ(server.command("service-enable last QUV1"), "OK");
        EXPECT_TRUE(watch.wait_output("\n# SERVICE_ENABLE services=QUV1\n")) << watch.out();
        // The server asks for a new connection: the record goes stale and comes back on client 2.
        EXPECT_EQ(server.command("reconnect last 0"), "OK");
        EXPECT_TRUE(watch.wait_output("\n# DISCONNECTED")) << watch.out();
        EXPECT_TRUE(watch.wait_output("\n# CONNECTED services=QUV1\n")) << watch.out();
        ASSERT_TRUE(server.log_has("client 2: REQ(T:1 K:SYM5"));
        // The request is on the server, but its image may still be on its way to the watcher.
        EXPECT_TRUE(watch.wait_output("\n# CONNECTED services=QUV1\nSYM5  SEQUENCE=")) << watch.out();

        watch.signal(SIGINT);
        ASSERT_EQ(watch.wait(), 0) << watch.err();
        EXPECT_TRUE(server.log_has("client 2: CXL(1)"));
        EXPECT_TRUE(server.log_has("client 2 closed the connection"));
        const std::vector<std::string> lines = lines_of(watch.out());
        EXPECT_EQ(lines.back(), "# disconnected");
        int images = 0;
        for (const std::string& l : lines) {
            if (l[0] == '#') continue;
            EXPECT_TRUE(std::regex_match(l, kDataLine)) << l;
            if (l.find(" SYMBOL=SYM5 ") != std::string::npos) ++images;
        }
        // The first image, the one after the feed came back, and the one on the new connection.
        EXPECT_EQ(images, 3) << watch.out();
    }
}

TEST(Watch, RefusedLoginAndBadArguments) {
    ServerProcess server(server_args({"--rate", "0"}));
    Program refused(watch_args(server.port(), {"SYM1"}, "not-the-password"));
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.err().find("cannot connect to 127.0.0.1:" + std::to_string(server.port()) + ": error -64"),
              std::string::npos)
        << refused.err();
    EXPECT_EQ(refused.err().find("not-the-password"), std::string::npos);
    EXPECT_EQ(refused.out().find("not-the-password"), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {{}, "no KEY given"},
        {{"--count", "0", "SYM1"}, "--count takes a positive number"},
        {{"--seconds", "soon", "SYM1"}, "--seconds takes a positive number"},
        {{"--service"}, "--service needs a value"},
        {{"--verbose", "SYM1"}, "unknown option --verbose"},
        {{"SYM1,SYM2"}, "may be neither empty nor hold a comma"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {QUVRT_WATCH_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Program p(args);
        EXPECT_EQ(p.wait(), 2) << c.err;
        EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
    }
}

// The last book printed: (bid price, ask price) per row, top first, and its header.
std::vector<std::pair<double, double> > last_book(const std::string& out, std::string* header) {
    const std::vector<std::string> lines = lines_of(out);
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("  book: ") != std::string::npos) at = i;
    std::vector<std::pair<double, double> > rows;
    if (at == lines.size()) return rows;
    *header = lines[at];
    for (size_t i = at + 2; i < lines.size() && lines[i].compare(0, 2, "  ") == 0; ++i) {
        const size_t bar = lines[i].find('|');
        std::istringstream left(lines[i].substr(0, bar)), right(lines[i].substr(bar + 1));
        std::string maker, size, bid, ask;
        left >> maker >> size >> bid;
        right >> ask;
        rows.emplace_back(bid.empty() ? -1 : std::stod(bid), ask.empty() ? -1 : std::stod(ask));
    }
    return rows;
}

TEST(Watch, ShowsALevel2KeyAsItsSortedBook) {
    ServerProcess server(server_args({"--rate", "50"}));
    Program watch(watch_args(server.port(), {"--count", "120", "SYM5-XSYN:L2", "SYM6"}));
    ASSERT_EQ(watch.wait(), 0) << watch.err();
    const std::string out = watch.out();
    EXPECT_EQ(out.find("SYM5-XSYN:L2  1="), std::string::npos) << "orders are not printed as lines";
    EXPECT_NE(out.find("\nSYM6  SEQUENCE="), std::string::npos) << out;
    std::string header;
    const auto rows = last_book(out, &header);
    ASSERT_EQ(rows.size(), 8u) << out;
    EXPECT_TRUE(std::regex_match(header, std::regex(R"(SYM5-XSYN:L2  book: \d\d bids, \d\d asks, \d+ orders seen)")))
        << header;
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_GE(rows[i - 1].first, rows[i].first) << "bids from the highest price, row " << i;
        EXPECT_LE(rows[i - 1].second, rows[i].second) << "asks from the lowest price, row " << i;
    }
    EXPECT_LT(rows[0].first, rows[0].second) << "the book is not crossed";
}

// --count counts each message once: a book's image and orders, and every line printed, a book's
// stale line among them.
TEST(Watch, CountsEachMessageOfABookOnce) {
    ServerProcess server(server_args({"--rate", "0"}));
    Program watch(watch_args(server.port(), {"--count", "200", "SYM5-XSYN:L2", "SYM6"}));
    ASSERT_TRUE(watch.wait_output("\nSYM6  ")) << watch.out();
    EXPECT_EQ(server.command("stale QUV1 SYM5-XSYN:L2 feed halted"), "OK 1");
    ASSERT_TRUE(watch.wait_output("\nSYM5-XSYN:L2  [stale: feed halted]\n")) << watch.out();
    // More than the rest of the count: the watcher stops at its limit.
    EXPECT_EQ(server.command("update QUV1 SYM6 200"), "OK 1");
    ASSERT_EQ(watch.wait(), 0) << watch.err();
    // Lines printed: the record's image and updates, and the book's stale line (not its headers).
    size_t lines = 0;
    for (const std::string& l : lines_of(watch.out()))
        if (l.compare(0, 6, "SYM6  ") == 0 || l.compare(0, 20, "SYM5-XSYN:L2  [stale") == 0) ++lines;
    std::string header;
    last_book(watch.out(), &header);
    std::smatch seen;
    ASSERT_TRUE(std::regex_search(header, seen, std::regex(R"((\d+) orders seen)"))) << header;
    // With the book's image and its orders, that is the count.
    EXPECT_EQ(1 + std::stoul(seen[1]) + lines, 200u) << watch.out();
}

TEST(Watch, ReplaysARecordingAndFailsOnABadOne) {
    zelk_test::TempDir dir;
    const std::string rec = dir.file("session.rec");
    std::string live;
    {
        ServerProcess server(server_args({"--rate", "20", "--record", rec}));
        Program watch(watch_args(server.port(), {"--count", "6", "SYM1"}));
        ASSERT_EQ(watch.wait(), 0) << watch.err();
        live = watch.out();
        EXPECT_EQ(server.stop(), 0);
    }
    Program replay({QUVRT_WATCH_PATH, "--replay", rec});
    ASSERT_EQ(replay.wait(), 0) << replay.err();
    const std::string out = replay.out();
    EXPECT_NE(out.find("\nCONNECTED  9000=QUV1 9010=QUV1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nSYM1  SEQUENCE=0 EXCHANGE=XSYN SYMBOL=SYM1 "), std::string::npos) << out;
    EXPECT_GE(lines_of(out).size(), 8u) << "init, login reply, image, updates, close";
    // Every message the watcher saw live comes back in the same order with the same fields.
    size_t at = 0, seen = 0;
    for (const std::string& l : lines_of(live)) {
        if (l.empty() || l[0] == '#') continue;
        const std::string fields = l.substr(l.find("  "));
        at = out.find(fields + "\n", at);
        ASSERT_NE(at, std::string::npos) << "not replayed in order: " << l << "\n" << out;
        at += fields.size();
        ++seen;
    }
    EXPECT_EQ(seen, 6u) << live;

    const std::string bytes = zelk_test::read_file(rec);
    zelk_test::write_file(dir.file("cut.rec"), bytes.substr(0, bytes.size() - 3));
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{QUVRT_WATCH_PATH, "--replay", dir.file("cut.rec")}, 1, "failed: error -58 (bad record)"},
        {{QUVRT_WATCH_PATH, "--replay", dir.file("missing.rec")}, 1, "failed: error -60 (cannot read the file)"},
        {{QUVRT_WATCH_PATH, "--replay", rec, "SYM1"}, 2, "--replay takes no KEY"},
    };
    for (const auto& c : cases) {
        Program bad(c.args);
        EXPECT_EQ(bad.wait(), c.status) << c.err;
        EXPECT_NE(bad.err().find(c.err), std::string::npos) << bad.err();
    }
}

TEST(Demo, RunsShortAndStopsBoth) {
    // The build tree holds the tools and the C example.
    Program demo({"/bin/bash", QUVRT_SOURCE_DIR "/scripts/demo", "--seconds", "3", "--bin", QUVRT_BUILD_DIR});
    ASSERT_EQ(demo.wait(60000), 0) << demo.out() << demo.err();
    const std::string out = demo.out();
    EXPECT_EQ(demo.err().find("Could not load"), std::string::npos) << "the book is sorted by the sample file";
    for (const char* text : {"\nlistening on 127.0.0.1:", "\n# connected to 127.0.0.1:", "\nSYM1  SEQUENCE=",
                             "\nSYM2  SEQUENCE=", "\nSYM3  SEQUENCE=", "\nSYM2  [stale: feed halted]",
                             "\n# disconnected\n", "\nSYM7-XSYN:L2  book: ", "\ndemo: done\n"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // The C example's snapshot: both records, then it leaves by itself.
    const size_t c_part = out.find("\n== c_watch --snapshot SYM1 SYM2");
    ASSERT_NE(c_part, std::string::npos) << out;
    const size_t c_end = out.find("\n== ", c_part + 1);
    const std::string c_out = out.substr(c_part, c_end - c_part);
    for (const char* text :
         {"\n# connected to 127.0.0.1:", "\nSYM1  SEQUENCE=0 ", "\nSYM2  SEQUENCE=0 ", "\n# disconnected\n"})
        EXPECT_NE(c_out.find(text), std::string::npos) << text << "\n" << c_out;
}

}  // namespace
