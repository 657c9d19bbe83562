// Floods from another process: every record that a datagram triggers, its own and those of the
// logger's commands, comes at a bounded rate, so that no sender fills the disk or pushes the
// log's history out.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "po_test_util.h"
#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/PostOffice.h"

using namespace QUV;
using po_test::count_of;
using po_test::Fields;
using po_test::my_pid;
using po_test::RawPeer;
using po_test::Sub;
using po_test::to_me;

namespace {

const int g_port = po_test::use_own_bus_port();

void name_this_process() {
    ASSERT_EQ(PostOffice::set_application_name("PoFlood"), 0);
}

// Waits until the bus has handled what the raw peer sent before. Under a flood a datagram of the
// bus may be dropped on the way (the receive buffers are full), the heartbeat or its answer
// among them: it is sent again.
bool settle(const RawPeer& raw, const std::string& token) {
    const long deadline = zelk_test::mono_ms() + zelk_test::kBoundMs;
    while (zelk_test::mono_ms() < deadline) {
        if (raw.barrier(token, nullptr, {}, 500)) return true;
    }
    return false;
}

// A subscriber of the application that answers every message with its body.
void echo(unsigned, const std::string& from, const std::string& subject, const std::string& body, void*) {
    PostOffice::reply(from, subject, body);
}

}  // namespace

namespace {

// Bytes of the log file `path` and of its ".old" generation.
size_t log_bytes(const std::string& path) {
    return zelk_test::read_file(path).size() + zelk_test::read_file(path + ".old").size();
}

// A command from the raw peer (pid `token`) and the logger's answer.
std::string command(const RawPeer& raw, const std::string& token, const std::string& subject, const std::string& body) {
    raw.send(to_me(token, subject, body));
    std::string d;
    Fields f;
    if (!raw.find([&](const Fields& x) { return x.dest_pid == token; }, &d, &f)) return "<no reply>";
    return f.body;
}

const char* const kLeftOut = "Records triggered by the bus left out: ";

// The logger's bus commands live in a unit of their own, which the static link of this test
// leaves out unless something names it; with them, opening the log opens the bus.
void link_logger_commands() {
    void (*volatile handler)(unsigned, const std::string&, const std::string&, const std::string&, void*) =
        &Logger::handle_po_msg;
    (void)handler;
}

// Sends datagrams that make a record until the count of the records left out is written (the
// budget of the bus's records refills with time), and returns that count; 0 when it never came.
unsigned long left_out_count(const RawPeer& raw, const std::string& path) {
    unsigned long count = 0;
    int probe = 0;
    zelk_test::wait_until([&] {
        const std::string text = zelk_test::read_file(path);
        const size_t at = text.rfind(kLeftOut);
        if (at != std::string::npos) {
            count = strtoul(text.c_str() + at + strlen(kLeftOut), nullptr, 10);
            return true;
        }
        raw.send(to_me("7470", "_PROBE", std::to_string(++probe)));
        return !settle(raw, "7471");
    });
    return count;
}

}  // namespace

// A sender who has raised the limit, lowered the threshold and traced the bus's input and output
// then floods it with bulky datagrams of every kind that makes a record: the log grows by little.
TEST(PoFlood, BulkyDatagramsAfterTheDiskFillCommandsGrowTheLogByLittle) {
    PO_REQUIRE_NETNS();
    link_logger_commands();
    name_this_process();
    RawPeer raw(g_port);
    zelk_test::LogCapture log;
    EXPECT_EQ(command(raw, "7401", "LOGGER.LIMIT", "99999999"), "Changed limit from 40000000 to 40000000");
    EXPECT_EQ(command(raw, "7402", "LOGGER.SEVERITY", "ALL"), "Log Severity changed to ZELK_LOG_ALL");
    EXPECT_EQ(command(raw, "7403", "LOGGER.DEBUG", "INPUT POSTOFFICE"), "Debug set for DEB_INPUT filter: POSTOFFICE");
    EXPECT_EQ(command(raw, "7404", "LOGGER.DEBUG", "OUTPUT POSTOFFICE"), "Debug set for DEB_OUTPUT filter: POSTOFFICE");
    Sub echoes("ECHO.ME", echo, nullptr, true, true);
    ASSERT_EQ(echoes.rc, 0);
    const size_t start = log_bytes(log.path());
    const std::string bulk(4900, 'q');
    const std::vector<std::pair<const char*, std::string>> kinds = {
        {"_X", bulk},                       // unknown internal subject, answered in full
        {"no.such.subject", bulk},          // no subscriber: a negative reply
        {"LOGGER.TSTAMP", bulk},            // an accepted command, echoed in its record
        {"LOGGER.SEVERITY", bulk},          // a refused command
        {"_HELP", bulk},                    // a record per subscription
        {"ECHO.ME", "e"},                   // the application answers: the bus traces its post
    };
    // Five seconds or a bounded count of datagrams, whichever ends first, and no further once
    // the log has grown past the bound.
    const size_t kBound = 1000000;
    const long end = zelk_test::mono_ms() + 5000;
    size_t sent = 0, grown = 0;
    while (zelk_test::mono_ms() < end && sent < 200000 && grown <= kBound) {
        for (int i = 0; i < 10; ++i, ++sent) {
            const auto& kind = kinds[sent % kinds.size()];
            raw.send(to_me("7410", kind.first, kind.second));
        }
        ASSERT_TRUE(settle(raw, "7411"));
        if (sent % 100 == 0) grown = log_bytes(log.path()) - start;
    }
    grown = log_bytes(log.path()) - start;
    EXPECT_LE(grown, kBound) << "bytes of log after " << sent << " datagrams";
    EXPECT_GE(sent, 500u);
    const std::string text = log.text();
    // Each trace dumps no more than the head of its datagram.
    EXPECT_EQ(count_of(text, "\n0100    "), 0u);
    EXPECT_GT(left_out_count(raw, log.path()), 0u);
}

// Without any command: a flood of unknown internal subjects with bulky bodies, each logged at
// WARN, never pushes the log's own opening records out of its two generations.
TEST(PoFlood, AnUnknownSubjectFloodLeavesTheLogsOpeningRecords) {
    PO_REQUIRE_NETNS();
    link_logger_commands();
    name_this_process();
    RawPeer raw(g_port);
    zelk_test::LogCapture log;
    // The application keeps a small log, so that what a flood could push out is soon reached.
    Logger::set_max_size(1000000);
    const std::string opened = "test.log[" + my_pid() + "], Opened fresh\n";
    ASSERT_NE(log.all().find(opened), std::string::npos);
    const std::string bulk(4900, 'u');
    const size_t kFlood = 3000;
    for (size_t sent = 1; sent <= kFlood; ++sent) {
        raw.send(to_me("7420", "_X", bulk));
        if (sent % 10 == 0) {
            ASSERT_TRUE(settle(raw, "7421"));
        }
    }
    const std::string both = zelk_test::read_file(log.path() + ".old") + zelk_test::read_file(log.path());
    EXPECT_NE(both.find(opened), std::string::npos) << "the opening records were pushed out";
    EXPECT_LE(both.size(), 1000000u);
    EXPECT_LT(count_of(both, "PO: Unknown internal message: _X,"), kFlood / 2);
    EXPECT_GT(left_out_count(raw, log.path()), 0u);
}
