#ifndef ZELK_BENCH_DATASERVER_H
#define ZELK_BENCH_DATASERVER_H

// The benchmarks' peer: the tests' data-server process and wire forms, with a longer bound.

#include <string>
#include <vector>

#include "dataserver_process.h"
#include "wire_framing.h"

namespace bench {

// Every wait ends after this long, so that a broken server ends a run instead of hanging it; a
// flood keeps the server busy well past the tests' bound.
constexpr int kBoundMs = 60000;

using zelk_test::blocks;
using zelk_test::framed;
using zelk_test::mono_ms;
using zelk_test::plain_request;

class DataServer : public zelk_test::DataServerProcess {
public:
    explicit DataServer(const std::vector<std::string>& extra) : zelk_test::DataServerProcess(extra, kBoundMs) {}
};

}  // namespace bench

#endif
