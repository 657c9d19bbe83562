// The data server's command line and its control interface on standard input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataserver_peer.h"

using namespace ds_test;

namespace {

// Starts the real server binary once for each command line, feeds its standard input through a
// pipe and compares exit status, standard output and standard error with what is expected.
// run_server does the whole round trip and returns a ServerRun, so that every run has its own
// process and temporary directory. One test walks a table of refused command lines and then asks
// for help. The other sends control commands as input and splits the output into reply lines.
struct ServerRun {
    int status = -1;  // exit status; -1 when killed or not exited in time
    std::string out, err;
};

// Runs the server with `args`; `input` goes to its standard input, which is then closed.
ServerRun run_server(const std::vector<std::string>& args, const std::string& input = "") {
    zelk_test::TempDir dir;
    const std::string out_path = dir.file("out"), err_path = dir.file("err");
    int in[2];
    // Without close-on-exec the server would inherit the writing end as well, and its standard
    // input would not end when this side closes it.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> all = {QUVRT_DATASERVER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = zelk_test::spawn_to_files(all, out_path, err_path, in[0]);
    if (pid < 0) throw std::runtime_error("fork");
    close(in[0]);
    // Output goes to files, so the server cannot block on a full output pipe while this write is
    // going on. A short write is recorded but does not return, so the child is still waited for.
    if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "short write";
    close(in[1]);
    ServerRun r;
    int status = 0;
    if (zelk_test::wait_child(pid, kBoundMs, &status) && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = zelk_test::read_file(out_path);
    r.err = zelk_test::read_file(err_path);
    return r;
}

}  // namespace

TEST(DataServerCommandLine, RefusesBadArgumentsAndNeverShowsPasswords) {
    zelk_test::TempDir dir;
    zelk_test::write_file(dir.file("bad-users"), "ann:ok\nbob has pw-zz9 but no colon\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    // Rows for later faults carry a valid --user, so that "no users" cannot hide them. The
    // 120-character name alone exceeds what a Unix socket address holds, however short the
    // directory is.
    const Case cases[] = {
        {{}, 2, "no users"},
        {{"--user", "ann"}, 2, "--user expects NAME:PASSWORD"},
        {{"--user", ":pw"}, 2, "--user expects NAME:PASSWORD"},
        {{"--user", "a:b", "--port"}, 2, "missing value after --port"},
        {{"--user", "a:b", "--port", "70000"}, 2, "bad port"},
        {{"--user", "a:b", "--dh-bits", "512"}, 2, "--dh-bits must be"},
        {{"--user", "a:b", "--rate", "-1"}, 2, "bad rate"},
        {{"--user", "a:b", "--bogus"}, 2, "unknown option: --bogus"},
        {{"--users-file", dir.file("missing")}, 2, "cannot open users file"},
        {{"--users-file", dir.file("bad-users")}, 2, "line 2 is not NAME:PASSWORD"},
        {{"--tokens-file", dir.file("missing")}, 2, "cannot read tokens file"},
        {{"--user", "a:b", "--listen", "example.invalid"}, 1, "not a numeric IPv4 address"},
        {{"--user", "a:b", "--control", dir.path() + "/" + std::string(120, 'x')}, 1, "control socket path too long"},
        {{"--user", "a:b", "--record", dir.file("no-such-dir/rec")}, 1, "cannot open record file"},
        {{"--user", "a:b", "--record"}, 2, "missing value after --record"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.err);
        const ServerRun r = run_server(k.args);
        EXPECT_EQ(r.status, k.status);
        EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("pw-zz9"), std::string::npos);
        EXPECT_TRUE(r.out.empty());
    }
    const ServerRun help = run_server({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.compare(0, 6, "Usage:"), 0);
}

// Commands on standard input, replies on standard output after the LISTENING line; the end of
// the input ends the server cleanly.
TEST(DataServerCommandLine, ControlOnStandardInput) {
    // Six input lines give five replies: the blank one gets none, and the spaces and carriage
    // return around "help" are ignored.
    const ServerRun r = run_server({"--port", "0", "--user", "a:b", "--control-stdin"},
                             "clients\n\n  help  \r\nstats 1\nupdate QUV1 SYM1\nupdate QUV1 NOPE\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(r.out.compare(0, 10, "LISTENING "), 0);
    EXPECT_GT(atoi(r.out.c_str() + 10), 0);
    const std::string replies = r.out.substr(nl + 1);
    std::vector<std::string> lines;
    for (size_t at = 0, e; (e = replies.find('\n', at)) != std::string::npos; at = e + 1)
        lines.push_back(replies.substr(at, e - at));
    ASSERT_EQ(lines.size(), 5u) << replies;
    EXPECT_EQ(lines[0], "OK");
    EXPECT_EQ(lines[1].compare(0, 11, "OK clients "), 0);
    EXPECT_EQ(lines[2], "ERR no such client: 1");
    // No client is connected, so a known record reaches 0 receivers, while an unknown one is an
    // error.
    EXPECT_EQ(lines[3], "OK 0");
    EXPECT_EQ(lines[4], "ERR no record QUV1 NOPE");
    EXPECT_NE(r.err.find("standard input closed"), std::string::npos);
}
