// quvrt-watch against the data server: snapshots of known and unknown keys, field names from
// the demo dictionary, and no password in what it prints.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include "consumer_test_util.h"

namespace {

// Status stays -1 when the command cannot be started or is ended by a signal, so it matches
// neither exit code the tests expect, 0 or 1.
struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs the command through the shell with stderr folded into stdout, so the password checks on out
// cover both streams. The pipe is read to its end before pclose, so a tool that prints a lot
// cannot block on a full pipe while the test waits for it to exit.
ToolRun run(const std::string& command) {
    ToolRun r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(QuvrtWatch, SnapshotsOfKnownAndUnknownKeys) {
    ds_test::ServerProcess server({"--user", "viewer:pw-0451", "--symbols", "IBM,MSFT", "--rate", "0"});
    const std::string cmd = std::string(QUVRT_WATCH_PATH) + " --connect viewer:pw-0451@127.0.0.1:" +
                            std::to_string(server.port()) + " --snapshot --seconds 10 IBM MSFT NOPE";
    const ToolRun r = run(cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("IBM  IMAGE  SEQUENCE=0  EXCHANGE=XSYN  SYMBOL=IBM  BID_1="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MSFT  IMAGE  "), std::string::npos);
    EXPECT_NE(r.out.find("NOPE  CLOSED error -53 Unknown key"), std::string::npos);
    // Two images and one closing error make the three: an unknown key counts as a message and
    // leaves the exit status at 0.
    EXPECT_NE(r.out.find("# done: 3 messages"), std::string::npos);
    EXPECT_EQ(r.out.find("pw-0451"), std::string::npos);
}

TEST(QuvrtWatch, CountLimitAndRefusedLogin) {
    ds_test::ServerProcess server({"--user", "viewer:pw-0451", "--symbols", "IBM", "--rate", "50"});
    const std::string base = std::string(QUVRT_WATCH_PATH) + " --seconds 10 --connect viewer:";
    ToolRun r = run(base + "pw-0451@127.0.0.1:" + std::to_string(server.port()) + " --count 5 IBM");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("# done: 5 messages"), std::string::npos) << r.out;
    // A refused login ends with status 1, and the error may name the host but not the password
    // that was tried.
    r = run(base + "wrong-9931@127.0.0.1:" + std::to_string(server.port()) + " IBM");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot connect to 127.0.0.1:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("wrong-9931"), std::string::npos);
}

}  // namespace
