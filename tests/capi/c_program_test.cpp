// Runs the C application (c_program.c) against the data server once per library flavour, and
// checks which version label each kind of consumer logged in with.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "dataserver_peer.h"
#include "test_support.h"
#include "zelk/RT_Consumer.h"

namespace {

// Pairs a program with the bracketed version text its login must leave in the server's log. Both C
// labels carry a newline before the closing bracket, so the match spans two lines.
struct Flavour {
    const char* program;
    const char* label;
};

// Runs one program to its end; its output goes to the test's log on failure.
int run_program(const std::string& path, int port, std::string* output) {
    zelk_test::TempDir dir;
    const std::string err_path = dir.file("stderr");
    int out_fd = -1;
    // Standard error goes to a file, so only standard output has to be read from the descriptor.
    const pid_t pid = zelk_test::spawn_child({path, std::to_string(port)}, &out_fd, err_path, true);
    if (pid < 0) return -1;
    int status = 0;
    const bool ended = zelk_test::wait_child(pid, 120000, &status);
    std::string line;
    while (zelk_test::read_line(out_fd, 100, &line)) *output += line + "\n";
    close(out_fd);
    *output += zelk_test::read_file(err_path);
    // Only a normal exit yields the program's own status: exit(3) gives 3, while death by a signal
    // or a failed wait gives -1, which the caller's comparison with 0 rejects.
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CProgram, EachFlavourAgainstTheDataServerWithItsLabel) {
    const Flavour flavours[] = {
        {C_PROGRAM_RELEASE, "(QRN Linux C 5.7.1.2\n)"},
        {C_PROGRAM_DEBUG, "(QRN Linux Debug C 5.7.1.2\n)"},
    };
    for (const Flavour& f : flavours) {
        SCOPED_TRACE(f.program);
        // A fresh server for each flavour keeps one program's login from satisfying the other's
        // label check.
        ds_test::ServerProcess server({"--user", "demo:demo-pw", "--rate", "50", "--verbose"});
        std::string output;
        EXPECT_EQ(run_program(f.program, server.port(), &output), 0) << output;
        EXPECT_TRUE(server.log_has(std::string("logged in as demo ") + f.label)) << server.log();
        EXPECT_EQ(server.log().find("(QRN Linux C++"), std::string::npos);
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST(CProgram, ACppConsumerLogsInWithTheLibraryLabel) {
    ds_test::ServerProcess server({"--user", "demo:demo-pw", "--rate", "0"});
    zelk_test::TempDir dir;
    // Declared after the server and the directory, so it is destroyed before both.
    QUV::RT_Consumer consumer(dir.file("none.cfg").c_str());
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(consumer.set_connection_info(host.c_str(), "demo", "demo-pw"), QUV::RT_NO_ERROR);
    ASSERT_EQ(consumer.connect(false, "2.5", "gcc4_x86_linux64"), QUV::RT_NO_ERROR);
    // Unlike the C labels, this one has no newline before the bracket.
    EXPECT_TRUE(server.log_has("logged in as demo (QRN Linux C++ 5.7.1.2)")) << server.log();
    consumer.disconnect(false);
}

}  // namespace
