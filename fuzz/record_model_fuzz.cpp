// Random records and updates, chosen by the input, applied to a record's storage, a record handle
// and a cache's record alike, each checked against the model of record storage after every
// update: the long run of the records' differential test.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "record_model.h"
#include "zelk/Logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (QUV::Logger::log_level(QUV::ZELK_LOG_NONE), true);
    (void)quiet;
    zelk_test::ByteChoices choices(data, size);
    zelk_test::DifferentialTally tally;
    // One record per input; its updates last as long as the input does.
    const std::string diff = zelk_test::run_record_differential(choices, 1 + static_cast<unsigned>(size / 64), &tally);
    if (!diff.empty()) {
        fprintf(stderr, "record and model differ: %s\n", diff.c_str());
        abort();
    }
    return 0;
}
