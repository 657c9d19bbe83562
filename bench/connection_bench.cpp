// End-to-end receive path: the data server floods updates into one connection; messages per
// second arriving in the connection's queue, plain and compressed, against a plain socket reader
// that only reads the same byte stream (and, compressed, only inflates it).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_dataserver.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/Logger.h"

namespace {

// Passed to the server as --symbol-count and used as the bound of both watch loops, so tags 1 to
// 10 ask for SYM0 to SYM9.
const int kStreams = 10;
// Updates per iteration. Both readers must receive this many before an iteration counts as
// complete.
const uint64_t kFlood = 2000000;
const char* const kToken = "bench-token";

using bench::kBoundMs;
using bench::mono_ms;

// A plain request framed into one block.
std::string request_block(int tag, int type, const std::string& service, const std::string& key,
                          const std::string& auth) {
    return bench::blocks(bench::framed('Q', bench::plain_request(static_cast<uint32_t>(tag), type, service, key, "", auth)));
}

// The server flooding the benchmark's records without a rate limit.
std::vector<std::string> server_args(bool compress) {
    std::vector<std::string> args = {"--user", "bench:pw", "--token", kToken, "--rate", "0",
                                     "--symbol-count", std::to_string(kStreams)};
    if (compress) args.push_back("--compress");
    return args;
}

std::shared_ptr<QUV::RT_RequestRep> watch(int tag, int i) {
    std::shared_ptr<QUV::RT_RequestRep> r = std::make_shared<QUV::RT_RequestRep>();
    r->tag = tag;
    r->service = "QUV1";
    r->key = "SYM" + std::to_string(i);
    return r;
}

// Takes what the queue holds and frees it, as dispatch does: it waits on the application's end
// of the pipe only while the queue is empty. Returns how many were taken.
size_t take(QUV::ConsumerConnection& conn, int fd, QUV::QueuedMsgs_t& scratch) {
    // The 100 ms limit on the poll lets the caller recheck its own deadline when nothing comes.
    // The pipe is drained before the queue is taken, so a wake byte written in between stays for
    // the next poll instead of being discarded after its message was missed.
    if (conn.get_num_messages() == 0) {
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 100);
        QUV::drain_notify_sock(fd);
    }
    conn.get_messages(scratch);
    // Read while scratch still holds the batch, since the messages are handed back on the next
    // line and the same container serves every call.
    const size_t n = scratch.size();
    conn.recycle_messages(scratch);
    return n;
}

void connection_receive(benchmark::State& state, bool compress) {
    QUV::Logger::log_level(QUV::ZELK_LOG_ERROR);
    // Declared before the connection, so on every return path the connection is destroyed first,
    // while its server still exists.
    bench::DataServer server(server_args(compress));
    QUV::ConsumerConnection conn;
    conn.set_connection_info(("bench:pw@127.0.0.1:" + std::to_string(server.port())).c_str());
    QUV::RT_Message auth;
    if (conn.open(false, &auth) != QUV::RT_NO_ERROR) {
        state.SkipWithError("login failed");
        return;
    }
    for (int i = 0; i < kStreams; ++i) conn.add_request(watch(i + 1, i));
    const int fd = conn.getFD();
    QUV::QueuedMsgs_t scratch;
    size_t images = 0;
    // The images are taken here so that they are not counted as updates of the first flood.
    for (const long end = mono_ms() + kBoundMs; images < static_cast<size_t>(kStreams) && mono_ms() < end;)
        images += take(conn, fd, scratch);
    // A baseline after login and images, so the byte figures below cover only what the floods
    // brought.
    const uint64_t bytes_before = conn.get_bytes_read_count();
    uint64_t total = 0;
    for (auto _ : state) {
        if (server.command("flood last " + std::to_string(kFlood)) != "OK") {
            state.SkipWithError("flood refused");
            break;
        }
        // The clock starts after the server's OK, which keeps the command's round trip out of the
        // reported time.
        const auto start = std::chrono::steady_clock::now();
        uint64_t got = 0;
        const long end = mono_ms() + kBoundMs;
        while (got < kFlood && mono_ms() < end) got += take(conn, fd, scratch);
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        total += got;
        if (got < kFlood) {
            state.SkipWithError("flood did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    const uint64_t wire = conn.get_bytes_read_count() - bytes_before;
    state.SetBytesProcessed(static_cast<int64_t>(wire));
    // The total stays 0 when the first flood is refused, and the guard avoids dividing by it.
    if (total) state.counters["wire_bytes_per_msg"] = static_cast<double>(wire) / static_cast<double>(total);
    conn.close(false);
}

// Reads the server's stream with large reads and only counts the messages in it.
class RawReader {
public:
    RawReader(int port, bool compress) : m_compress(compress) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        // Zeroed allocator fields make zlib use its default allocator, and inflateInit reads them.
        // The state is set up in plain runs too, because the destructor ends it unconditionally.
        memset(&m_z, 0, sizeof m_z);
        inflateInit(&m_z);
        m_buf.resize(1 << 16);
        m_out.resize(1 << 20);
    }
    ~RawReader() {
        inflateEnd(&m_z);
        ::close(m_fd);
    }
    void send(const std::string& bytes) {
        if (!zelk_test::send_all(m_fd, bytes)) throw std::runtime_error("send");
    }
    // Reads until `n` more responses have arrived; false when the stream stops first.
    bool count(uint64_t n) {
        const long end = mono_ms() + kBoundMs;
        while (m_count < n) {
            if (mono_ms() > end) return false;
            const ssize_t r = recv(m_fd, m_buf.data(), m_buf.size(), 0);
            if (r <= 0) return false;
            m_raw.append(m_buf.data(), static_cast<size_t>(r));
            size_t pos = 0;
            while (m_raw.size() - pos >= 2) {
                // The header is big-endian: the low 11 bits hold the length, at most 2047, and bit
                // 0x0800 marks a compressed block. Bytes 08 05 give 0x0805, a compressed block of
                // 5 bytes.
                const unsigned hdr = (static_cast<unsigned char>(m_raw[pos]) << 8) | static_cast<unsigned char>(m_raw[pos + 1]);
                const size_t len = hdr & 0x07FF;
                // A block cut off by the end of the read stays in m_raw until a later recv
                // completes it.
                if (m_raw.size() - pos - 2 < len) break;
                if (hdr & 0x0800)
                    inflate_block(m_raw.data() + pos + 2, len);
                else
                    m_stream.append(m_raw.data() + pos + 2, len);
                pos += 2 + len;
            }
            // Erased once per read rather than once per block, so the remaining bytes are moved
            // only once.
            m_raw.erase(0, pos);
            walk();
        }
        // Subtracting instead of zeroing keeps responses that arrived early: if 15 are counted
        // when 12 were asked for, the next call starts with 3.
        m_count -= n;
        return true;
    }

private:
    // The inflate state carries over from block to block, so compressed blocks must be fed in
    // order and exactly once.
    void inflate_block(const char* p, size_t len) {
        m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
        m_z.avail_in = static_cast<uInt>(len);
        // A completely filled output buffer may mean more is pending, so inflate runs again. If
        // nothing was left, it returns Z_BUF_ERROR and the loop ends with nothing appended.
        do {
            m_z.next_out = reinterpret_cast<Bytef*>(&m_out[0]);
            m_z.avail_out = static_cast<uInt>(m_out.size());
            if (inflate(&m_z, Z_SYNC_FLUSH) != Z_OK) break;
            m_stream.append(m_out.data(), m_out.size() - m_z.avail_out);
        } while (m_z.avail_out == 0);
    }
    // Messages can span blocks, so they are parsed from the joined stream, not block by block.
    // Each has a type byte and a 24-bit big-endian length: 'R' 00 01 02 means 258 payload bytes,
    // and pos advances by 262. Other types are skipped uncounted, and an incomplete message waits
    // for more data.
    void walk() {
        size_t pos = 0;
        while (m_stream.size() - pos >= 4) {
            const size_t len = (static_cast<size_t>(static_cast<unsigned char>(m_stream[pos + 1])) << 16) |
                               (static_cast<size_t>(static_cast<unsigned char>(m_stream[pos + 2])) << 8) |
                               static_cast<unsigned char>(m_stream[pos + 3]);
            if (m_stream.size() - pos - 4 < len) break;
            if (m_stream[pos] == 'R') ++m_count;
            pos += 4 + len;
        }
        m_stream.erase(0, pos);
    }

    bool m_compress;
    int m_fd = -1;
    z_stream m_z;
    // m_raw holds blocks as received, m_stream the message bytes unpacked from them; both keep an
    // unfinished tail between reads.
    std::string m_buf, m_out, m_raw, m_stream;
    uint64_t m_count = 0;
};

void raw_reader(benchmark::State& state, bool compress) {
    bench::DataServer server(server_args(compress));
    RawReader reader(server.port(), compress);
    // Init message, token login and its reply, then the images of the watched records.
    reader.send(request_block(3, 4, "LOGIN", "", kToken));
    std::string watches;
    for (int i = 0; i < kStreams; ++i) watches += request_block(i + 1, 1, "QUV1", "SYM" + std::to_string(i), "");
    reader.send(watches);
    // Waits for 12 responses, two from the login exchange and ten images, and removes them from
    // the count before the first flood.
    if (!reader.count(2 + kStreams)) {
        state.SkipWithError("login failed");
        return;
    }
    uint64_t total = 0;
    for (auto _ : state) {
        if (server.command("flood last " + std::to_string(kFlood)) != "OK") {
            state.SkipWithError("flood refused");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ok = reader.count(kFlood);
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        if (!ok) {
            state.SkipWithError("flood did not arrive");
            break;
        }
        // Added only after a complete flood, as count() does not tell how many arrived when it
        // fails.
        total += kFlood;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}

}  // namespace

// The last argument becomes the compress flag. Manual time makes the rates use only the intervals
// given to SetIterationTime, leaving out server start and login.
BENCHMARK_CAPTURE(connection_receive, plain, false)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_reader, plain, false)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(connection_receive, compressed, true)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_reader, compressed, true)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
